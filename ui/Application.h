#pragma once
#include <windows.h>

// The process's one application object, built statically before the entry point runs.
// Run calls InitInstance; when it returns FALSE the process ends without a message loop.
// Threading: the process's main thread.
class Application {
 public:
  Application();  // becomes the one instance
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  virtual BOOL InitInstance() { return FALSE; }
  // The message loop after an InitInstance that returned TRUE; its exit code.
  virtual int MessageLoop();

  static Application* Get() { return s_pApp; }
  HINSTANCE Instance() const { return m_hInstance; }

  // Called by the program's entry point: the process's exit code.
  static int Run(HINSTANCE instance);

 private:
  static Application* s_pApp;
  HINSTANCE m_hInstance;
};
