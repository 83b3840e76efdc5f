#pragma once
#include <windows.h>

#include <string>

// A text of the skin: colour, font (face, pixel height, weight), line width and
// alignment. A text longer than its line width wraps at spaces, and a word longer than the
// line is broken, so the laid-out width never exceeds the line width. When the face is
// not installed the system's message font is used at the same pixel height.
// Threading: one thread (the window's).
class SkinText {
 public:
  enum Align { kAlignLeft, kAlignCenter, kAlignRight };

  SkinText();
  ~SkinText();
  SkinText(const SkinText&) = delete;
  SkinText& operator=(const SkinText&) = delete;

  void SetText(const std::wstring& text);
  const std::wstring& Text() const { return m_strText; }
  void SetColor(COLORREF color) { m_color = color; }
  COLORREF Color() const { return m_color; }
  // pixelHeight is the em height in pixels (13 for "13-pixel" text).
  void SetFont(const wchar_t* face, int pixelHeight, BOOL bold);
  // 0: no limit (the text keeps its own width).
  void SetLineWidth(int width);
  void SetAlign(Align align) { m_align = align; }
  void SetSingleLine(BOOL single);

  // Laid-out size in pixels: the widest line and the height of all lines.
  int Width();
  int Height();
  int LineHeight();
  // TRUE when the font in use is the requested face (FALSE: the fallback).
  BOOL HasRequestedFace();

  // Draws the laid-out text with its top left corner at (x, y), transparent background.
  void Draw(HDC dc, int x, int y);
  // Draws on one line, aligned within the rectangle and centred vertically.
  void DrawIn(HDC dc, const RECT& box);

  // Where the laid-out text goes when centred in a window of windowWidth: at preferredTop
  // when it ends above bottomLimit, else moved up so that it does (never above topLimit).
  POINT PlaceCentered(int windowWidth, int preferredTop, int bottomLimit, int topLimit);

 private:
  HFONT Font();
  void Layout();
  UINT Format() const;

  std::wstring m_strText;
  std::wstring m_strFace;
  int m_nPixelHeight;
  BOOL m_bBold;
  COLORREF m_color;
  int m_nLineWidth;  // 0: unbounded
  Align m_align;
  BOOL m_bSingleLine;
  HFONT m_hFont;          // created on first use; NULL after a font change
  BOOL m_bRequestedFace;  // valid while m_hFont is set
  BOOL m_bLaidOut;        // m_size and m_nLineHeight match the current text and font
  SIZE m_size;
  int m_nLineHeight;
};
