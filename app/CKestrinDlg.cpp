#include "app/CKestrinDlg.h"

#include <objbase.h>

#include "app/DownloadEvents.h"
#include "app/InstallerLauncher.h"
#include "app/InstallerPath.h"
#include "app/StampedConfig.h"
#include "httpdown/log/Log.h"
#include "res/resource.h"
#include "ui/SkinButton.h"
#include "ui/SkinImage.h"
#include "ui/SkinProgressBar.h"
#include "ui/SkinText.h"
#include "ui/SkinWindow.h"

namespace {
const int kWindowWidth = 391;
const int kWindowHeight = 170;
const int kTitleHeight = 25;
const int kShadowBorder = 1;
const int kFontHeight = 13;
const wchar_t kFontFace[] = L"Open Sans";
const DWORD kInitFlags = 0x01010001;

const wchar_t kTextInitializing[] = L"Initializing...";
const wchar_t kTextCorrupted[] = L"File corrupted! Please re-download installer.";
const wchar_t kTextInitFailedInstaller[] =
    L"Initialization failed! Please close the installer and try again.";
const wchar_t kTextInitFailedDialog[] =
    L"Initialization failed! Please close the dialog and try again.";
const wchar_t kTextInternalError[] = L"Internal error, please try again.";
const wchar_t kTextCancel[] = L"Cancel";
}  // namespace

CKestrinDlg* volatile CKestrinDlg::s_pLive = NULL;

CKestrinDlg::CKestrinDlg()
    : Dialog(IDD_KESTRIN_DIALOG),
      m_pTask(NULL),
      m_hIcon(LoadIconW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      m_bLibInitialized(1),
      m_bComInitialized(false),
      m_pErrorText(NULL),
      m_rcClient(),
      m_nStatusX(0),
      m_nStatusY(0),
      m_nTeardown(kTeardownNone),
      m_pSkin(NULL),
      m_pImgBg(NULL),
      m_pImgLogo(NULL),
      m_pImgProgressFrame(NULL),
      m_pImgProgressFill(NULL),
      m_pImgGlow(NULL),
      m_pImgButton(NULL),
      m_pStrCancel(NULL),
      m_pStrStatus(NULL),
      m_pProgress(NULL) {}

CKestrinDlg::~CKestrinDlg() {
  InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&s_pLive), NULL, this);
}

BOOL CKestrinDlg::OnInitDialog() {
  Dialog::OnInitDialog();
  // The shell's start of the installer may run shell extensions, which want COM here.
  HRESULT com = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  m_bComInitialized = SUCCEEDED(com);
  if (!m_bComInitialized)
    LogA(LOG_ERROR, "[CKestrinDlg] [OnInitDialog] CoInitializeEx fail, result 0x%08lx",
         static_cast<unsigned long>(com));
  SetWindowTextW(m_hWnd, L"ZYN");

  m_pSkin = new SkinWindow();
  m_pImgBg = new SkinImage();
  m_pImgLogo = new SkinImage();
  m_pImgProgressFrame = new SkinImage();
  m_pImgProgressFill = new SkinImage();
  m_pImgGlow = new SkinImage();
  m_pImgButton = new SkinImage();
  m_pStrCancel = new SkinButton(m_pSkin);
  m_pStrStatus = new SkinText();
  m_pProgress = new SkinProgressBar(m_pSkin);

  m_pImgBg->LoadFromResource(IDB_PNG_BG);
  m_pSkin->Attach(m_hWnd, m_pImgBg, kTitleHeight, kShadowBorder);

  SetWindowPos(m_hWnd, NULL, 0, 0, kWindowWidth, kWindowHeight, SWP_NOMOVE | SWP_NOZORDER);
  GetClientRect(m_hWnd, &m_rcClient);

  m_pImgGlow->LoadFromResource(IDB_PNG_GLOW);
  m_pImgLogo->LoadFromResource(IDB_PNG_LOGO);
  m_pImgButton->LoadFromResource(IDB_PNG_BUTTON);

  m_pStrCancel->SetImage(m_pImgButton);
  m_pStrCancel->SetSize(90, 30);
  m_pStrCancel->Label().SetFont(kFontFace, kFontHeight, FALSE);
  m_pStrCancel->Label().SetColor(RGB(0xa7, 0xa7, 0xa7));
  m_pStrCancel->Label().SetText(kTextCancel);
  m_pStrCancel->SetClickHandler([this]() { OnCancelClick(); });

  m_pStrStatus->SetFont(kFontFace, kFontHeight, FALSE);
  m_pStrStatus->SetColor(RGB(0xac, 0xac, 0xac));
  m_pStrStatus->SetLineWidth(m_rcClient.right - 40);
  m_pStrStatus->SetAlign(SkinText::kAlignCenter);

  m_pImgProgressFrame->LoadFromResource(IDB_PNG_PROGRESS_FRAME);
  m_pImgProgressFill->LoadFromResource(IDB_PNG_PROGRESS_FILL);
  m_pProgress->SetRange(0, 100);
  m_pProgress->SetPos(0);
  m_pProgress->Create(15, 94, 361, m_pImgProgressFrame, m_pImgProgressFill);
  m_pProgress->Show(TRUE, TRUE);

  SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

  std::wstring url;
  if (!ReadStampedConfig(url, &m_strInstallerArgs)) {
    ShowFailure(kTextCorrupted);
    m_bLibInitialized = 0;
    return TRUE;
  }
  if (!InstallerSavePath(url, &m_strSavePath)) {
    ShowFailure(kTextInitFailedDialog);
    m_bLibInitialized = 0;
    return TRUE;
  }
  s_pLive = this;
  if (!HttpDownInitialize(kInitFlags, &CKestrinDlg::HttpDownCallback, this)) {
    ShowFailure(kTextInitFailedInstaller);
    m_bLibInitialized = 0;
    return TRUE;
  }
  int created = HttpDownCreateTask(url.c_str(), m_strSavePath.c_str(), &m_pTask);
  if (created != kCreateTaskOk) {
    LogA(LOG_ERROR, "[CKestrinDlg] [OnInitDialog] HttpDownCreateTask fail, result %d", created);
    ShowFailure(kTextInitFailedDialog);
    return TRUE;
  }
  if (m_pTask != NULL) {
    // Complete from an earlier run: no callback will come, so finish now.
    if (m_pTask->GetStatus() == kTaskCompleted)
      PostMessageW(m_hWnd, WM_DOWNLOAD_COMPLETE, 0, 0);
    else
      m_pTask->Start();
  }
  SetStatusText(kTextInitializing);
  return TRUE;
}

void CKestrinDlg::OnDestroy() {
  // Every way out passes a teardown first; this catches one that did not (a WM_QUIT), so
  // no callback outlives what is freed below. Files stay as they are.
  if (m_nTeardown == kTeardownNone) {
    m_nTeardown = kTeardownRunning;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&s_pLive), NULL);
    ReleaseLibrary(FALSE);
    m_nTeardown = kTeardownDone;
  }
  delete m_pProgress;
  m_pProgress = NULL;
  delete m_pStrStatus;
  m_pStrStatus = NULL;
  delete m_pStrCancel;
  m_pStrCancel = NULL;
  delete m_pImgButton;
  m_pImgButton = NULL;
  delete m_pImgProgressFill;
  m_pImgProgressFill = NULL;
  delete m_pImgProgressFrame;
  m_pImgProgressFrame = NULL;
  delete m_pImgBg;
  m_pImgBg = NULL;
  delete m_pImgLogo;
  m_pImgLogo = NULL;
  delete m_pImgGlow;
  m_pImgGlow = NULL;
  delete m_pSkin;
  m_pSkin = NULL;
  if (m_bComInitialized) {
    CoUninitialize();
    m_bComInitialized = false;
  }
  PostQuitMessage(0);
}

void CKestrinDlg::OnPaint() {
  SkinWindow::PaintScope paint(m_pSkin, m_hWnd);
  HDC dc = paint.Dc();
  int w = m_rcClient.right, h = m_rcClient.bottom;
  if (m_pStrStatus != NULL) m_pStrStatus->Draw(dc, m_nStatusX, m_nStatusY);
  if (m_pStrCancel != NULL) m_pStrCancel->Draw(dc, (w - m_pStrCancel->Width()) / 2, h - 41);
  if (m_pImgLogo != NULL)
    m_pImgLogo->Draw(dc, (w - m_pImgLogo->Width()) / 2 + 2, 75 - m_pImgLogo->Height());
  if (m_pImgGlow != NULL) m_pImgGlow->Draw(dc, 0, 0);
}

HICON CKestrinDlg::OnQueryDragIcon() {
  return m_hIcon;
}

void CKestrinDlg::OnOK() {}

void CKestrinDlg::OnCancel() {
  OnCancelClick();
}

BOOL CKestrinDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message == WM_DOWNLOAD_COMPLETE) {
    *result = OnDownloadComplete(wParam, lParam);
    return TRUE;
  }
  if (message == WM_DOWNLOAD_ERROR) {
    *result = OnDownloadError(wParam, lParam);
    return TRUE;
  }
  return FALSE;
}

int CKestrinDlg::HttpDownCallback(IHttpDownTask*, void* context, int type, int value) {
  CKestrinDlg* dlg = static_cast<CKestrinDlg*>(context);
  if (dlg == NULL || InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&s_pLive),
                                                       NULL, NULL) != dlg)
    return 1;
  if (dlg->m_pTask == NULL) return 1;
  switch (type) {
    case kCallbackProgress: {
      int pos = ProgressBarPosition(value);
      if (pos >= 0 && dlg->m_pProgress != NULL) dlg->m_pProgress->SetPos(pos);
      break;
    }
    case kCallbackStatus:
      // Posted: the completion teardown waits for this thread to end.
      if (value == kTaskCompleted) PostMessageW(dlg->m_hWnd, WM_DOWNLOAD_COMPLETE, 0, 0);
      break;
    case kCallbackError: {
      const wchar_t* userText = UserTextForError(value);
      if (userText == NULL) break;
      wchar_t text[256];
      lstrcpynW(text, userText, 256);
      // Sent: the text lives in this frame until the window has copied it. The window reads
      // only this address, so a message from elsewhere never makes it read foreign memory.
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&dlg->m_pErrorText), text);
      SendMessageW(dlg->m_hWnd, WM_DOWNLOAD_ERROR, 0, reinterpret_cast<LPARAM>(text));
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&dlg->m_pErrorText), NULL);
      break;
    }
    default:
      break;
  }
  return 1;
}

LRESULT CKestrinDlg::OnDownloadError(WPARAM, LPARAM lParam) {
  const wchar_t* handedOver = static_cast<const wchar_t*>(InterlockedCompareExchangePointer(
      reinterpret_cast<PVOID volatile*>(&m_pErrorText), NULL, NULL));
  if (m_nTeardown != kTeardownNone || lParam == 0 ||
      reinterpret_cast<const wchar_t*>(lParam) != handedOver)
    return 0;
  ShowFailure(reinterpret_cast<const wchar_t*>(lParam));
  return 0;
}

LRESULT CKestrinDlg::OnDownloadComplete(WPARAM, LPARAM) {
  // Anyone may post this: only a task that really completed is torn down and launched.
  if (m_nTeardown != kTeardownNone || m_pTask == NULL || m_pTask->GetStatus() != kTaskCompleted)
    return 0;
  m_nTeardown = kTeardownRunning;
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&s_pLive), NULL);
  ReleaseTask(TRUE);
  // The library's log stays open until the launch has said why it refused or failed.
  LaunchResult launched = LaunchVerifiedInstaller(m_strSavePath, m_strInstallerArgs);
  // A file that fails the check must not stay where a user could start it; one that could
  // not be checked at all stays, with the internal error below.
  if (launched == kLaunchNotVerified && !DeleteFileW(m_strSavePath.c_str()) &&
      GetLastError() != ERROR_FILE_NOT_FOUND)
    LogA(LOG_ERROR, "[CKestrinDlg] [OnDownloadComplete] DeleteFileW fail, error %lu",
         GetLastError());
  ReleaseLibrary(FALSE);
  m_nTeardown = kTeardownDone;
  switch (launched) {
    case kLaunchStarted:
      EndDialog(IDOK);
      break;
    case kLaunchNotVerified:
      ShowFailure(kTextCorrupted);
      break;
    default:  // the shell failed, or the check could not run: the file stays
      ShowFailure(kTextInternalError);
      break;
  }
  return 0;
}

void CKestrinDlg::OnCancelClick() {
  if (m_nTeardown == kTeardownRunning) return;
  if (m_nTeardown == kTeardownNone) {
    m_nTeardown = kTeardownRunning;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&s_pLive), NULL);
    // After "another instance" the files are the other copy's: delete nothing.
    BOOL otherCopy = m_pTask != NULL && m_pTask->GetStatus() == kTaskError &&
                     m_pTask->GetErrorCode() == kTaskErrAccessDenied;
    ReleaseLibrary(!otherCopy);
    m_nTeardown = kTeardownDone;
  }
  EndDialog(IDCANCEL);
}

void CKestrinDlg::ReleaseTask(BOOL deleteIndex) {
  if (m_pTask != NULL) {
    if (deleteIndex) m_pTask->DeleteDownloadFiles(FALSE);
    HttpDownDestoryTask(&m_pTask);
    m_pTask = NULL;
  }
}

void CKestrinDlg::ReleaseLibrary(BOOL deleteIndex) {
  ReleaseTask(deleteIndex);
  if (m_bLibInitialized == 1) {
    HttpDownUninitialize();
    m_bLibInitialized = 0;
  }
}

void CKestrinDlg::ShowFailure(const wchar_t* text) {
  if (m_pProgress != NULL) m_pProgress->Show(FALSE, TRUE);
  SetStatusText(text);
}

void CKestrinDlg::SetStatusText(std::wstring text) {
  if (m_pStrStatus == NULL) return;
  m_pStrStatus->SetText(text);
  int w = m_rcClient.right, h = m_rcClient.bottom;
  // A wrapped text grows down to the bar (or, with the bar hidden, to the button) and
  // moves up when it would reach it.
  int bottom = (m_pProgress != NULL && m_pProgress->IsVisible())
                   ? m_pProgress->ContentRect().top - 1
                   : h - 41 - 2;
  POINT at = m_pStrStatus->PlaceCentered(w, h - 90, bottom, kTitleHeight);
  m_nStatusX = at.x;
  m_nStatusY = at.y;
  InvalidateRect(m_hWnd, NULL, FALSE);
}
