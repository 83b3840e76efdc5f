#pragma once
#include <windows.h>

#include <functional>

#include "ui/SkinText.h"

class SkinImage;
class SkinWindow;

// An image button of a skinned window: a frame image with one frame per state, scaled to
// the button's size, and a label drawn over it. Clicks (press and release inside, while
// enabled) call the handler on the window's thread, after the button's own state is
// settled, so the handler may destroy the window and the button.
// Threading: the window's thread only.
class SkinButton {
 public:
  // The states in the order of their frames in the image, top to bottom.
  enum State { kNormal = 0, kHover = 1, kPressed = 2, kDisabled = 3 };
  static constexpr int kFrameCount = 4;

  explicit SkinButton(SkinWindow* window);  // registers with the window
  ~SkinButton();
  SkinButton(const SkinButton&) = delete;
  SkinButton& operator=(const SkinButton&) = delete;

  // image: kFrameCount frames stacked vertically (the button does the cutting).
  void SetImage(SkinImage* image);
  void SetSize(int width, int height);
  int Width() const { return m_nWidth; }
  int Height() const { return m_nHeight; }
  SkinText& Label() { return m_label; }
  void SetClickHandler(const std::function<void()>& handler) { m_onClick = handler; }
  std::function<void()> ClickHandler() const { return m_onClick; }

  void Enable(BOOL enabled);
  BOOL IsEnabled() const { return m_bEnabled; }
  State GetState() const;

  // Draws the frame of the current state and the label at (x, y); the mouse finds the
  // button where it was last drawn.
  void Draw(HDC dc, int x, int y);
  RECT Rect() const { return m_rect; }
  BOOL HitTest(POINT point) const;

  // Mouse state, set by the window.
  void SetHover(BOOL hover);
  void SetPressed(BOOL pressed);

 private:
  void Invalidate();

  SkinWindow* m_pWindow;
  SkinImage* m_pImage;
  SkinText m_label;
  std::function<void()> m_onClick;
  int m_nWidth;
  int m_nHeight;
  RECT m_rect;  // where it was last drawn; empty before
  BOOL m_bEnabled;
  BOOL m_bHover;
  BOOL m_bPressed;
};
