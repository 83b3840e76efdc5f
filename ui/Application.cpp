#include "ui/Application.h"

#include "httpdown/log/Log.h"

Application* Application::s_pApp = NULL;

Application::Application() : m_hInstance(NULL) {
  s_pApp = this;
}

Application::~Application() {
  if (s_pApp == this) s_pApp = NULL;
}

int Application::MessageLoop() {
  MSG msg;
  BOOL got;
  while ((got = GetMessageW(&msg, NULL, 0, 0)) != 0) {
    if (got == -1) {
      LogA(LOG_ERROR, "[Application] [MessageLoop] GetMessage fail, error %lu", GetLastError());
      return -1;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

int Application::Run(HINSTANCE instance) {
  if (s_pApp == NULL) return -1;
  s_pApp->m_hInstance = instance;
  if (!s_pApp->InitInstance()) return 0;
  return s_pApp->MessageLoop();
}
