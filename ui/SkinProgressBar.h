#pragma once
#include <windows.h>

class SkinImage;
class SkinWindow;

// A progress bar of a skinned window: the frame image stretched to the bar's width and,
// over it, the matching share of the fill image. The window draws it under the owner's
// content. SetPos may come from any thread: off the window's thread the position is
// posted to the window and takes effect when the window's thread handles the message.
// Threading: everything else on the window's thread.
class SkinProgressBar {
 public:
  explicit SkinProgressBar(SkinWindow* window);  // registers with the window
  ~SkinProgressBar();
  SkinProgressBar(const SkinProgressBar&) = delete;
  SkinProgressBar& operator=(const SkinProgressBar&) = delete;

  void SetRange(int minimum, int maximum);
  // Clamped to the range.
  void SetPos(int pos);
  int GetPos() const { return static_cast<int>(InterlockedCompareExchange(&m_lPos, 0, 0)); }

  // The bar at (x, y), width pixels wide and as high as the frame image. FALSE without a
  // skinned window.
  BOOL Create(int x, int y, int width, SkinImage* frame, SkinImage* fill);
  void Show(BOOL visible, BOOL redraw);
  BOOL IsVisible() const { return m_bVisible; }

  RECT Rect() const { return m_rect; }
  // The part of Rect that the frame image really covers (its rows that are not fully
  // transparent); Rect when the image tells nothing.
  RECT ContentRect() const { return m_rcContent; }
  // Pixels of the fill at the current position.
  int FillWidth() const;

  void Draw(HDC dc);
  // On the window's thread: the posted position arrives.
  void Apply(int pos);

 private:
  int Clamp(int pos) const;
  void Invalidate();

  SkinWindow* m_pWindow;
  SkinImage* m_pFrame;
  SkinImage* m_pFill;
  int m_nMin;
  int m_nMax;
  mutable volatile LONG m_lPos;  // what is drawn; written on the window's thread only
  RECT m_rect;
  RECT m_rcContent;
  BOOL m_bVisible;
};
