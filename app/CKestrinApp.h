#pragma once
#include <windows.h>

#include "ui/Application.h"

// The program's application object: starts the skin kit, runs the one window modally and
// ends the process when it closes (InitInstance returns FALSE).
// Threading: the main thread.
class CKestrinApp : public Application {
 public:
  CKestrinApp();
  ~CKestrinApp() override;

  BOOL InitInstance() override;
};

extern CKestrinApp theApp;
