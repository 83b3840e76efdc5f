#include "ui/SkinButton.h"

#include "ui/SkinImage.h"
#include "ui/SkinWindow.h"

SkinButton::SkinButton(SkinWindow* window)
    : m_pWindow(window),
      m_pImage(NULL),
      m_nWidth(0),
      m_nHeight(0),
      m_rect(),
      m_bEnabled(TRUE),
      m_bHover(FALSE),
      m_bPressed(FALSE) {
  if (m_pWindow != NULL) m_pWindow->AddButton(this);
  m_label.SetAlign(SkinText::kAlignCenter);
  m_label.SetSingleLine(TRUE);
}

SkinButton::~SkinButton() {
  if (m_pWindow != NULL) m_pWindow->RemoveButton(this);
}

void SkinButton::SetImage(SkinImage* image) {
  m_pImage = image;
  if (m_pImage != NULL) m_pImage->SetFrames(kFrameCount);
  Invalidate();
}

void SkinButton::SetSize(int width, int height) {
  m_nWidth = width;
  m_nHeight = height;
}

void SkinButton::Enable(BOOL enabled) {
  m_bEnabled = enabled;
  if (!enabled) m_bPressed = FALSE;
  Invalidate();
}

SkinButton::State SkinButton::GetState() const {
  if (!m_bEnabled) return kDisabled;
  if (m_bPressed && m_bHover) return kPressed;
  if (m_bHover) return kHover;
  return kNormal;
}

void SkinButton::Draw(HDC dc, int x, int y) {
  RECT r = {x, y, x + m_nWidth, y + m_nHeight};
  m_rect = r;
  if (dc == NULL) return;
  if (m_pImage != NULL) m_pImage->DrawFrame(dc, GetState(), r);
  if (GetState() == kPressed) OffsetRect(&r, 0, 1);
  m_label.DrawIn(dc, r);
}

BOOL SkinButton::HitTest(POINT point) const {
  return PtInRect(&m_rect, point);
}

void SkinButton::SetHover(BOOL hover) {
  if (hover == m_bHover) return;
  m_bHover = hover;
  Invalidate();
}

void SkinButton::SetPressed(BOOL pressed) {
  if (pressed == m_bPressed) return;
  m_bPressed = pressed;
  Invalidate();
}

void SkinButton::Invalidate() {
  if (m_pWindow != NULL && m_pWindow->Hwnd() != NULL && !IsRectEmpty(&m_rect))
    InvalidateRect(m_pWindow->Hwnd(), &m_rect, FALSE);
}
