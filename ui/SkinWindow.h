#pragma once
#include <windows.h>

#include <vector>

class SkinButton;
class SkinImage;
class SkinProgressBar;

// Turns a dialog into a borderless skinned window: no system caption or frame, the
// background image under everything, a title band that drags the window, a shadow border
// drawn around the edge, and mouse input routed to the image buttons. Opaque: the border
// is drawn into the window rather than cast through a layered window.
// Threading: the window's thread only, except that progress bars post to it.
class SkinWindow {
 public:
  // Carries a progress bar's new position to the window's thread (wParam: the bar,
  // lParam: the position).
  static constexpr UINT kProgressMessage = WM_APP + 0x2E1;

  SkinWindow();
  ~SkinWindow();  // detaches
  SkinWindow(const SkinWindow&) = delete;
  SkinWindow& operator=(const SkinWindow&) = delete;

  // Drops caption and frame and takes the window's messages first. FALSE for a window
  // that is not there or is already skinned.
  BOOL Attach(HWND window, SkinImage* background, int titleHeight, int shadowBorder);
  void Detach();
  HWND Hwnd() const { return m_hWnd; }
  int TitleHeight() const { return m_nTitleHeight; }

  // Kit objects register themselves while they live.
  void AddButton(SkinButton* button);
  void RemoveButton(SkinButton* button);
  void AddProgressBar(SkinProgressBar* bar);
  void RemoveProgressBar(SkinProgressBar* bar);

  // One WM_PAINT: an off-screen buffer holding the background and the progress bars, for
  // the owner to draw on; the border goes on top and the buffer to the screen at the end.
  // Without a skin it paints straight into the window.
  class PaintScope {
   public:
    PaintScope(SkinWindow* skin, HWND window);
    ~PaintScope();
    PaintScope(const PaintScope&) = delete;
    PaintScope& operator=(const PaintScope&) = delete;
    HDC Dc() const { return m_hMem != NULL ? m_hMem : m_hPaint; }

   private:
    SkinWindow* m_pSkin;
    HWND m_hWnd;
    PAINTSTRUCT m_ps;
    HDC m_hPaint;
    HDC m_hMem;         // NULL when no buffer could be made
    HBITMAP m_hBitmap;  // the buffer, selected into m_hMem
    HGDIOBJ m_hOldBitmap;
    RECT m_rcClient;
  };

  // The parts a PaintScope draws, also usable on any DC (tests, print).
  void PaintUnder(HDC dc);
  void PaintOver(HDC dc, const RECT& client);

 private:
  static LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // TRUE when handled, with *result.
  BOOL Handle(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  SkinButton* ButtonAt(POINT point) const;
  BOOL IsBar(SkinProgressBar* bar) const;

  HWND m_hWnd;
  WNDPROC m_pOldProc;  // the dialog's own procedure, called for what the skin leaves
  SkinImage* m_pBackground;
  int m_nTitleHeight;
  int m_nShadowBorder;
  std::vector<SkinButton*> m_buttons;
  std::vector<SkinProgressBar*> m_bars;
  SkinButton* m_pCaptured;  // button pressed and holding the mouse
  BOOL m_bTrackingLeave;
};
