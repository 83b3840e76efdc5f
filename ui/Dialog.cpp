#include "ui/Dialog.h"

#include "httpdown/log/Log.h"

Dialog::Dialog(UINT templateId, HWND parent)
    : m_hWnd(NULL), m_nTemplateId(templateId), m_hParent(parent), m_nResult(IDCANCEL) {}

Dialog::~Dialog() {
  if (m_hWnd != NULL) DestroyWindow(m_hWnd);
}

INT_PTR Dialog::DoModal() {
  HWND window = CreateDialogParamW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(m_nTemplateId),
                                   m_hParent, &Dialog::DialogProc, reinterpret_cast<LPARAM>(this));
  if (window == NULL) {
    LogA(LOG_ERROR, "[Dialog] [DoModal] CreateDialogParam fail, template %u, error %lu",
         m_nTemplateId, GetLastError());
    return -1;
  }
  if (m_hParent != NULL) EnableWindow(m_hParent, FALSE);
  MSG msg;
  while (m_hWnd != NULL) {
    BOOL got = GetMessageW(&msg, NULL, 0, 0);
    if (got == -1) {
      LogA(LOG_ERROR, "[Dialog] [DoModal] GetMessage fail, error %lu", GetLastError());
      break;
    }
    if (got == 0) {  // WM_QUIT: end here, and leave it for an outer loop
      if (m_hWnd != NULL) DestroyWindow(m_hWnd);
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (m_hWnd != NULL && IsDialogMessageW(m_hWnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (m_hParent != NULL) {
    EnableWindow(m_hParent, TRUE);
    SetActiveWindow(m_hParent);
  }
  return m_nResult;
}

void Dialog::EndDialog(INT_PTR code) {
  m_nResult = code;
  if (m_hWnd != NULL) DestroyWindow(m_hWnd);
}

void Dialog::OnPaint() {
  PAINTSTRUCT ps;
  BeginPaint(m_hWnd, &ps);
  EndPaint(m_hWnd, &ps);
}

void Dialog::CenterOnWorkArea() {
  RECT window = {};
  if (!GetWindowRect(m_hWnd, &window)) return;
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  if (!GetMonitorInfoW(MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTOPRIMARY), &monitor)) return;
  const RECT& area = monitor.rcWork;
  int w = window.right - window.left, h = window.bottom - window.top;
  int x = area.left + (area.right - area.left - w) / 2;
  int y = area.top + (area.bottom - area.top - h) / 2;
  SetWindowPos(m_hWnd, NULL, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL Dialog::OnMessage(UINT, WPARAM, LPARAM, LRESULT*) {
  return FALSE;
}

INT_PTR CALLBACK Dialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Dialog* self;
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<Dialog*>(lParam);
    SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    self->m_hWnd = window;
  } else {
    self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(window, DWLP_USER));
  }
  if (self == NULL) return FALSE;
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, DWLP_USER, 0);
    self->m_hWnd = NULL;
    return FALSE;
  }
  return self->Dispatch(message, wParam, lParam);
}

INT_PTR Dialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      RECT before = {};
      GetWindowRect(m_hWnd, &before);
      INT_PTR focus = OnInitDialog();
      // Like the usual framework: a dialog that did not place itself is centred on the
      // work area of its monitor.
      RECT after = {};
      if (m_hWnd != NULL && GetWindowRect(m_hWnd, &after) && after.left == before.left &&
          after.top == before.top)
        CenterOnWorkArea();
      return focus;
    }
    case WM_DESTROY:
      OnDestroy();
      return TRUE;
    case WM_PAINT:
      OnPaint();
      return TRUE;
    case WM_QUERYDRAGICON:  // a dialog procedure returns this one's result itself
      return reinterpret_cast<INT_PTR>(OnQueryDragIcon());
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        OnOK();
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        OnCancel();
        return TRUE;
      }
      return FALSE;
    default: {
      LRESULT result = 0;
      if (!OnMessage(message, wParam, lParam, &result)) return FALSE;
      SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
      return TRUE;
    }
  }
}
