#pragma once
#include <windows.h>

// A modal dialog from a dialog template of the program, with virtual handlers for the
// messages the program uses. DoModal runs its own message loop (Esc and Enter become the
// Cancel and OK commands there) until the window is destroyed.
// Threading: the thread that calls DoModal, which owns the window.
class Dialog {
 public:
  explicit Dialog(UINT templateId, HWND parent = NULL);
  virtual ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // The code given to EndDialog, or -1 when the window could not be made.
  INT_PTR DoModal();
  HWND GetSafeHwnd() const { return m_hWnd; }

 protected:
  // TRUE: the system sets the focus.
  virtual BOOL OnInitDialog() { return TRUE; }
  virtual void OnDestroy() {}
  // Must validate the window (BeginPaint/EndPaint or a paint scope).
  virtual void OnPaint();
  virtual HICON OnQueryDragIcon() { return NULL; }
  // The OK and Cancel commands (also Enter, Esc and the window's Close); both end the
  // dialog unless overridden.
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // Any other message; TRUE when handled, with *result as the message's result.
  virtual BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

  // Destroys the window, which ends DoModal with code.
  void EndDialog(INT_PTR code);

  HWND m_hWnd;  // NULL before WM_INITDIALOG and after WM_NCDESTROY

 private:
  void CenterOnWorkArea();
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

  UINT m_nTemplateId;
  HWND m_hParent;
  INT_PTR m_nResult;
};
