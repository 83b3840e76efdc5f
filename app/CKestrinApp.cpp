#include "app/CKestrinApp.h"

#include "app/CKestrinDlg.h"
#include "app/SystemDlls.h"
#include "ui/GdiPlus.h"

CKestrinApp theApp;

CKestrinApp::CKestrinApp() {}

CKestrinApp::~CKestrinApp() {}

BOOL CKestrinApp::InitInstance() {
  // Without GDI+ the window shows no images but still works.
  GdiPlus::Start(&LoadSystemDll);
  {
    CKestrinDlg dlg;
    dlg.DoModal();
  }
  GdiPlus::Stop();
  return FALSE;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // Before anything loads a DLL: the program's folder is a downloads folder.
  UseSystemDllsOnly();
  return Application::Run(instance);
}
