#pragma once
#include <windows.h>

#include "ui/GdiPlus.h"

// A PNG image of the program's resources, decoded once and drawn with its alpha channel,
// optionally cut into frames of equal height stacked from top to bottom (button states).
// Threading: one thread (the window's).
class SkinImage {
 public:
  // Resource type of the images, and the language they are stored under.
  static const wchar_t* const kResourceType;  // "PNG"
  static constexpr WORD kLanguage = 2052;

  SkinImage();
  ~SkinImage();
  SkinImage(const SkinImage&) = delete;
  SkinImage& operator=(const SkinImage&) = delete;

  // FALSE when the resource is missing, GDI+ is not started or the bytes do not decode;
  // the image then has size 0 and draws nothing. module NULL: the program itself.
  BOOL LoadFromResource(UINT id, HMODULE module = NULL, const wchar_t* type = kResourceType);
  BOOL IsLoaded() const { return m_pBitmap != NULL; }

  int Width() const { return m_nWidth; }
  int Height() const { return m_nHeight; }

  // Cuts the image into count frames stacked vertically; count below 1 means one frame.
  void SetFrames(int count);
  int FrameCount() const { return m_nFrames; }
  // The source rectangle of one frame (the last one takes any rows left by the division);
  // empty for an index out of range.
  RECT FrameRect(int index) const;

  // First and last row (inclusive) of the middle column whose pixels are not fully
  // transparent; FALSE when every row is transparent or the image is not loaded.
  BOOL OpaqueRows(int* first, int* last) const;

  // Whole image at its own size.
  void Draw(HDC dc, int x, int y) const;
  // One frame scaled into the destination rectangle.
  void DrawFrame(HDC dc, int frame, const RECT& dest) const;
  // Any source rectangle scaled into the destination rectangle.
  void DrawPart(HDC dc, const RECT& source, const RECT& dest) const;

 private:
  void Release();

  Gdiplus::GpBitmap* m_pBitmap;  // NULL until loaded
  int m_nWidth;
  int m_nHeight;
  int m_nFrames;
};
