#pragma once
#include <windows.h>

#include <string>

#include "httpdown/task/HttpDown.h"
#include "ui/Dialog.h"

class SkinButton;
class SkinImage;
class SkinProgressBar;
class SkinText;
class SkinWindow;

// Any process may send these to the window: each handler checks that the message is the
// window's own before acting on it.
const UINT WM_DOWNLOAD_COMPLETE = WM_USER + 101;  // posted: the task completed
const UINT WM_DOWNLOAD_ERROR = WM_USER + 102;     // sent: lParam is the user text

// The program's one window: reads the stamped block, downloads the installer beside the
// program with one task, shows progress and errors, and starts the verified installer
// when the file is complete. Cancel (the button, Esc, Alt+F4, Close) tears the library
// down and closes; a teardown runs at most once, and once one has begun every callback is
// ignored.
// Threading: the window's thread, except HttpDownCallback on the library's callback
// thread, which only posts or sends to the window and moves the bar through its hand-over.
class CKestrinDlg : public Dialog {
 public:
  CKestrinDlg();
  ~CKestrinDlg() override;

  // TaskCallback of the library; context is the window.
  static int HttpDownCallback(IHttpDownTask* task, void* context, int type, int value);

 protected:
  BOOL OnInitDialog() override;
  void OnDestroy() override;
  void OnPaint() override;
  HICON OnQueryDragIcon() override;
  void OnOK() override;      // Enter: ignored
  void OnCancel() override;  // Esc, Alt+F4, Close: the Cancel button's path
  BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

 private:
  friend class CKestrinDlgTestPeer;
  enum Teardown { kTeardownNone, kTeardownRunning, kTeardownDone };

  LRESULT OnDownloadComplete(WPARAM wParam, LPARAM lParam);
  LRESULT OnDownloadError(WPARAM wParam, LPARAM lParam);
  void OnCancelClick();
  void SetStatusText(std::wstring text);
  // A final state: the bar goes, the text stays until Cancel.
  void ShowFailure(const wchar_t* text);
  // Destroys the task, deleting its index first when asked.
  void ReleaseTask(BOOL deleteIndex);
  // ReleaseTask, then uninitialises the library (which closes its log).
  void ReleaseLibrary(BOOL deleteIndex);

  IHttpDownTask* m_pTask;  // NULL until created and again after the teardown
  HICON m_hIcon;
  std::wstring m_strSavePath;
  std::wstring m_strInstallerArgs;
  BYTE m_bLibInitialized;  // 1 while HttpDownUninitialize is still owed
  bool m_bComInitialized;  // CoUninitialize owed at the end of the window
  // The text the callback is handing over right now; the only lParam the error handler reads.
  wchar_t* volatile m_pErrorText;
  RECT m_rcClient;
  int m_nStatusX;
  int m_nStatusY;
  Teardown m_nTeardown;  // window's thread only
  SkinWindow* m_pSkin;
  SkinImage* m_pImgBg;
  SkinImage* m_pImgLogo;
  SkinImage* m_pImgProgressFrame;
  SkinImage* m_pImgProgressFill;
  SkinImage* m_pImgGlow;
  SkinImage* m_pImgButton;
  SkinButton* m_pStrCancel;
  SkinText* m_pStrStatus;
  SkinProgressBar* m_pProgress;

  // The window callbacks may reach: set before the library starts, cleared when a
  // teardown begins, so a late callback never touches a window that is going.
  static CKestrinDlg* volatile s_pLive;
};
