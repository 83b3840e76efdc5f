#include "ui/SkinProgressBar.h"

#include "httpdown/log/Log.h"
#include "ui/SkinImage.h"
#include "ui/SkinWindow.h"

SkinProgressBar::SkinProgressBar(SkinWindow* window)
    : m_pWindow(window),
      m_pFrame(NULL),
      m_pFill(NULL),
      m_nMin(0),
      m_nMax(100),
      m_lPos(0),
      m_rect(),
      m_rcContent(),
      m_bVisible(FALSE) {
  if (m_pWindow != NULL) m_pWindow->AddProgressBar(this);
}

SkinProgressBar::~SkinProgressBar() {
  if (m_pWindow != NULL) m_pWindow->RemoveProgressBar(this);
}

void SkinProgressBar::SetRange(int minimum, int maximum) {
  m_nMin = minimum;
  m_nMax = maximum > minimum ? maximum : minimum + 1;
  Apply(GetPos());
}

int SkinProgressBar::Clamp(int pos) const {
  if (pos < m_nMin) return m_nMin;
  if (pos > m_nMax) return m_nMax;
  return pos;
}

void SkinProgressBar::SetPos(int pos) {
  HWND window = m_pWindow != NULL ? m_pWindow->Hwnd() : NULL;
  if (window == NULL || GetWindowThreadProcessId(window, NULL) == GetCurrentThreadId()) {
    Apply(pos);
    return;
  }
  if (!PostMessageW(window, SkinWindow::kProgressMessage, reinterpret_cast<WPARAM>(this),
                    static_cast<LPARAM>(pos))) {
    LogA(LOG_WARN, "[SkinProgressBar] [SetPos] PostMessage fail, error %lu", GetLastError());
  }
}

void SkinProgressBar::Apply(int pos) {
  LONG value = Clamp(pos);
  if (InterlockedExchange(&m_lPos, value) != value) Invalidate();
}

BOOL SkinProgressBar::Create(int x, int y, int width, SkinImage* frame, SkinImage* fill) {
  if (m_pWindow == NULL || m_pWindow->Hwnd() == NULL) {
    LogA(LOG_ERROR, "[SkinProgressBar] [Create] no skinned window, error %lu",
         static_cast<unsigned long>(ERROR_INVALID_WINDOW_HANDLE));
    return FALSE;
  }
  m_pFrame = frame;
  m_pFill = fill;
  int height = frame != NULL && frame->Height() > 0 ? frame->Height() : 8;
  SetRect(&m_rect, x, y, x + width, y + height);
  m_rcContent = m_rect;
  int first = 0, last = 0;
  if (frame != NULL && frame->OpaqueRows(&first, &last)) {
    m_rcContent.top = y + first;
    m_rcContent.bottom = y + last + 1;
  }
  Invalidate();
  return TRUE;
}

void SkinProgressBar::Show(BOOL visible, BOOL redraw) {
  if (m_bVisible == visible) return;
  m_bVisible = visible;
  if (redraw) Invalidate();
}

int SkinProgressBar::FillWidth() const {
  int width = m_rect.right - m_rect.left;
  return static_cast<int>(static_cast<long long>(width) * (GetPos() - m_nMin) / (m_nMax - m_nMin));
}

void SkinProgressBar::Draw(HDC dc) {
  if (!m_bVisible || dc == NULL || IsRectEmpty(&m_rect)) return;
  if (m_pFrame != NULL) {
    RECT source = {0, 0, m_pFrame->Width(), m_pFrame->Height()};
    m_pFrame->DrawPart(dc, source, m_rect);
  }
  int fill = FillWidth();
  if (m_pFill != NULL && fill > 0) {
    int width = m_rect.right - m_rect.left;
    RECT source = {0, 0, m_pFill->Width() * fill / width, m_pFill->Height()};
    if (source.right < 1) source.right = 1;
    RECT dest = {m_rect.left, m_rect.top, m_rect.left + fill, m_rect.bottom};
    m_pFill->DrawPart(dc, source, dest);
  }
}

void SkinProgressBar::Invalidate() {
  if (m_pWindow != NULL && m_pWindow->Hwnd() != NULL && !IsRectEmpty(&m_rect))
    InvalidateRect(m_pWindow->Hwnd(), &m_rect, FALSE);
}
