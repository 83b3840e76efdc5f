#include "ui/SkinWindow.h"

#include <algorithm>

#include "httpdown/log/Log.h"
#include "ui/SkinButton.h"
#include "ui/SkinImage.h"
#include "ui/SkinProgressBar.h"

namespace {
const wchar_t kProp[] = L"OrvoSkinWindow";
const COLORREF kBorderColor = RGB(6, 7, 9);

POINT PointFrom(LPARAM lParam) {
  POINT p = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  return p;
}
}  // namespace

SkinWindow::SkinWindow()
    : m_hWnd(NULL),
      m_pOldProc(NULL),
      m_pBackground(NULL),
      m_nTitleHeight(0),
      m_nShadowBorder(0),
      m_pCaptured(NULL),
      m_bTrackingLeave(FALSE) {}

SkinWindow::~SkinWindow() {
  Detach();
}

BOOL SkinWindow::Attach(HWND window, SkinImage* background, int titleHeight, int shadowBorder) {
  if (m_hWnd != NULL || window == NULL || !IsWindow(window) || GetPropW(window, kProp) != NULL) {
    LogA(LOG_ERROR, "[SkinWindow] [Attach] no window or already skinned, error %lu",
         static_cast<unsigned long>(ERROR_INVALID_WINDOW_HANDLE));
    return FALSE;
  }
  if (!SetPropW(window, kProp, this)) {
    LogA(LOG_ERROR, "[SkinWindow] [Attach] SetProp fail, error %lu", GetLastError());
    return FALSE;
  }
  m_hWnd = window;
  m_pBackground = background;
  m_nTitleHeight = titleHeight;
  m_nShadowBorder = shadowBorder;
  m_pOldProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SkinWindow::WndProc)));
  LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  style &= ~static_cast<LONG_PTR>(WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | DS_MODALFRAME |
                                  WS_MAXIMIZEBOX);
  SetWindowLongPtrW(window, GWL_STYLE, style);
  LONG_PTR exStyle = GetWindowLongPtrW(window, GWL_EXSTYLE);
  exStyle &= ~static_cast<LONG_PTR>(WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE |
                                    WS_EX_STATICEDGE);
  SetWindowLongPtrW(window, GWL_EXSTYLE, exStyle);
  SetWindowPos(window, NULL, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  InvalidateRect(window, NULL, FALSE);
  return TRUE;
}

void SkinWindow::Detach() {
  if (m_hWnd == NULL) return;
  if (GetCapture() == m_hWnd) ReleaseCapture();
  if (reinterpret_cast<WNDPROC>(GetWindowLongPtrW(m_hWnd, GWLP_WNDPROC)) == &SkinWindow::WndProc)
    SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pOldProc));
  RemovePropW(m_hWnd, kProp);
  m_hWnd = NULL;
  m_pCaptured = NULL;
  m_bTrackingLeave = FALSE;
}

void SkinWindow::AddButton(SkinButton* button) {
  m_buttons.push_back(button);
}

void SkinWindow::RemoveButton(SkinButton* button) {
  m_buttons.erase(std::remove(m_buttons.begin(), m_buttons.end(), button), m_buttons.end());
  if (m_pCaptured == button) m_pCaptured = NULL;
}

void SkinWindow::AddProgressBar(SkinProgressBar* bar) {
  m_bars.push_back(bar);
}

void SkinWindow::RemoveProgressBar(SkinProgressBar* bar) {
  m_bars.erase(std::remove(m_bars.begin(), m_bars.end(), bar), m_bars.end());
}

BOOL SkinWindow::IsBar(SkinProgressBar* bar) const {
  return std::find(m_bars.begin(), m_bars.end(), bar) != m_bars.end();
}

SkinButton* SkinWindow::ButtonAt(POINT point) const {
  for (SkinButton* button : m_buttons)
    if (button->HitTest(point)) return button;
  return NULL;
}

LRESULT CALLBACK SkinWindow::WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  SkinWindow* skin = static_cast<SkinWindow*>(GetPropW(window, kProp));
  if (skin == NULL) return DefWindowProcW(window, message, wParam, lParam);
  WNDPROC old = skin->m_pOldProc;
  if (message == WM_NCDESTROY) {
    skin->Detach();
    return CallWindowProcW(old, window, message, wParam, lParam);
  }
  LRESULT result = 0;
  // A click may end in the window's destruction, and with it this object's: nothing of
  // the skin is touched after Handle returns TRUE.
  if (skin->Handle(message, wParam, lParam, &result)) return result;
  return CallWindowProcW(old, window, message, wParam, lParam);
}

BOOL SkinWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_NCHITTEST: {
      POINT p = PointFrom(lParam);
      ScreenToClient(m_hWnd, &p);
      *result = (p.y >= 0 && p.y < m_nTitleHeight && ButtonAt(p) == NULL) ? HTCAPTION : HTCLIENT;
      return TRUE;
    }
    case WM_NCLBUTTONDBLCLK:  // no maximise by a double click on the band
      *result = 0;
      return TRUE;
    case WM_ERASEBKGND:  // the paint covers everything
      *result = 1;
      return TRUE;
    case WM_MOUSEMOVE: {
      POINT p = PointFrom(lParam);
      if (!m_bTrackingLeave) {
        TRACKMOUSEEVENT track = {sizeof(track), TME_LEAVE, m_hWnd, 0};
        m_bTrackingLeave = TrackMouseEvent(&track);
      }
      for (SkinButton* button : m_buttons) {
        BOOL inside = button->HitTest(p);
        if (m_pCaptured != NULL && m_pCaptured != button) inside = FALSE;
        button->SetHover(inside);
      }
      *result = 0;
      return TRUE;
    }
    case WM_MOUSELEAVE:
      m_bTrackingLeave = FALSE;
      for (SkinButton* button : m_buttons) button->SetHover(FALSE);
      *result = 0;
      return TRUE;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      SkinButton* button = ButtonAt(PointFrom(lParam));
      if (button == NULL || !button->IsEnabled()) return FALSE;
      m_pCaptured = button;
      SetCapture(m_hWnd);
      button->SetHover(TRUE);
      button->SetPressed(TRUE);
      *result = 0;
      return TRUE;
    }
    case WM_LBUTTONUP: {
      SkinButton* button = m_pCaptured;
      if (button == NULL) return FALSE;
      POINT p = PointFrom(lParam);
      BOOL inside = button->HitTest(p) && button->IsEnabled();
      m_pCaptured = NULL;
      button->SetPressed(FALSE);
      button->SetHover(button->HitTest(p));
      if (GetCapture() == m_hWnd) ReleaseCapture();
      *result = 0;
      if (inside) {
        // The handler may destroy the window, the button and this skin.
        std::function<void()> click = button->ClickHandler();
        if (click) click();
      }
      return TRUE;
    }
    case WM_CAPTURECHANGED:
      if (m_pCaptured != NULL && reinterpret_cast<HWND>(lParam) != m_hWnd) {
        m_pCaptured->SetPressed(FALSE);
        m_pCaptured = NULL;
      }
      return FALSE;
    case kProgressMessage: {
      SkinProgressBar* bar = reinterpret_cast<SkinProgressBar*>(wParam);
      if (IsBar(bar)) bar->Apply(static_cast<int>(lParam));
      *result = 0;
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void SkinWindow::PaintUnder(HDC dc) {
  if (m_pBackground != NULL) m_pBackground->Draw(dc, 0, 0);
  for (SkinProgressBar* bar : m_bars) bar->Draw(dc);
}

void SkinWindow::PaintOver(HDC dc, const RECT& client) {
  if (m_nShadowBorder <= 0) return;
  HBRUSH brush = CreateSolidBrush(kBorderColor);
  if (brush == NULL) return;
  RECT r = client;
  for (int i = 0; i < m_nShadowBorder; ++i) {
    FrameRect(dc, &r, brush);
    InflateRect(&r, -1, -1);
  }
  DeleteObject(brush);
}

SkinWindow::PaintScope::PaintScope(SkinWindow* skin, HWND window)
    : m_pSkin(skin),
      m_hWnd(window),
      m_ps(),
      m_hPaint(NULL),
      m_hMem(NULL),
      m_hBitmap(NULL),
      m_hOldBitmap(NULL),
      m_rcClient() {
  m_hPaint = BeginPaint(window, &m_ps);
  GetClientRect(window, &m_rcClient);
  if (m_hPaint == NULL) return;
  int w = m_rcClient.right, h = m_rcClient.bottom;
  if (w > 0 && h > 0) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = NULL;
    m_hBitmap = CreateDIBSection(m_hPaint, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    m_hMem = m_hBitmap != NULL ? CreateCompatibleDC(m_hPaint) : NULL;
    if (m_hMem == NULL) {
      LogA(LOG_WARN, "[SkinWindow] [PaintScope] no paint buffer, error %lu", GetLastError());
      if (m_hBitmap != NULL) DeleteObject(m_hBitmap);
      m_hBitmap = NULL;
    } else {
      m_hOldBitmap = SelectObject(m_hMem, m_hBitmap);
    }
  }
  if (m_pSkin != NULL) m_pSkin->PaintUnder(Dc());
}

SkinWindow::PaintScope::~PaintScope() {
  if (m_hPaint != NULL) {
    if (m_pSkin != NULL) m_pSkin->PaintOver(Dc(), m_rcClient);
    if (m_hMem != NULL)
      BitBlt(m_hPaint, 0, 0, m_rcClient.right, m_rcClient.bottom, m_hMem, 0, 0, SRCCOPY);
  }
  if (m_hMem != NULL) {
    SelectObject(m_hMem, m_hOldBitmap);
    DeleteDC(m_hMem);
  }
  if (m_hBitmap != NULL) DeleteObject(m_hBitmap);
  EndPaint(m_hWnd, &m_ps);
}
