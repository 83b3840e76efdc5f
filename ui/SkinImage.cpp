#include "ui/SkinImage.h"

#include <string.h>

#include "httpdown/log/Log.h"

const wchar_t* const SkinImage::kResourceType = L"PNG";

namespace {
// GDI+ decodes from a stream; a copy in movable memory that the stream frees itself.
IStream* StreamFromBytes(const void* bytes, DWORD size) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  if (memory == NULL) return NULL;
  void* target = GlobalLock(memory);
  if (target == NULL) {
    GlobalFree(memory);
    return NULL;
  }
  memcpy(target, bytes, size);
  GlobalUnlock(memory);
  IStream* stream = NULL;
  if (FAILED(CreateStreamOnHGlobal(memory, TRUE, &stream))) {
    GlobalFree(memory);
    return NULL;
  }
  return stream;
}
}  // namespace

SkinImage::SkinImage() : m_pBitmap(NULL), m_nWidth(0), m_nHeight(0), m_nFrames(1) {}

SkinImage::~SkinImage() {
  Release();
}

void SkinImage::Release() {
  const GdiPlus* gdip = GdiPlus::Get();
  if (m_pBitmap != NULL && gdip != NULL) gdip->DisposeImage(m_pBitmap);
  m_pBitmap = NULL;
  m_nWidth = m_nHeight = 0;
}

BOOL SkinImage::LoadFromResource(UINT id, HMODULE module, const wchar_t* type) {
  Release();
  const GdiPlus* gdip = GdiPlus::Get();
  if (gdip == NULL) {
    LogA(LOG_ERROR, "[SkinImage] [LoadFromResource] GDI+ not started, id %u", id);
    return FALSE;
  }
  if (module == NULL) module = GetModuleHandleW(NULL);
  HRSRC found = FindResourceExW(module, type, MAKEINTRESOURCEW(id), kLanguage);
  if (found == NULL) found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (found == NULL) {
    LogA(LOG_ERROR, "[SkinImage] [LoadFromResource] FindResource fail, id %u, error %lu", id,
         GetLastError());
    return FALSE;
  }
  DWORD size = SizeofResource(module, found);
  HGLOBAL loaded = LoadResource(module, found);
  const void* bytes = loaded != NULL ? LockResource(loaded) : NULL;
  if (bytes == NULL || size == 0) {
    LogA(LOG_ERROR, "[SkinImage] [LoadFromResource] LoadResource fail, id %u, error %lu", id,
         GetLastError());
    return FALSE;
  }
  IStream* stream = StreamFromBytes(bytes, size);
  if (stream == NULL) {
    LogA(LOG_ERROR, "[SkinImage] [LoadFromResource] no stream, id %u, error %lu", id,
         GetLastError());
    return FALSE;
  }
  Gdiplus::GpBitmap* bitmap = NULL;
  Gdiplus::GpStatus status = gdip->CreateBitmapFromStream(stream, &bitmap);
  stream->Release();
  UINT width = 0, height = 0;
  if (status == Gdiplus::Ok) {
    gdip->GetImageWidth(bitmap, &width);
    gdip->GetImageHeight(bitmap, &height);
  }
  if (status != Gdiplus::Ok || bitmap == NULL || width == 0 || height == 0) {
    LogA(LOG_ERROR, "[SkinImage] [LoadFromResource] decode fail, id %u, status %d", id,
         static_cast<int>(status));
    if (bitmap != NULL) gdip->DisposeImage(bitmap);
    return FALSE;
  }
  m_pBitmap = bitmap;
  m_nWidth = static_cast<int>(width);
  m_nHeight = static_cast<int>(height);
  return TRUE;
}

void SkinImage::SetFrames(int count) {
  m_nFrames = count < 1 ? 1 : count;
}

RECT SkinImage::FrameRect(int index) const {
  RECT r = {0, 0, 0, 0};
  if (index < 0 || index >= m_nFrames || m_nHeight == 0) return r;
  int step = m_nHeight / m_nFrames;
  r.left = 0;
  r.right = m_nWidth;
  r.top = index * step;
  r.bottom = index == m_nFrames - 1 ? m_nHeight : r.top + step;
  return r;
}

BOOL SkinImage::OpaqueRows(int* first, int* last) const {
  const GdiPlus* gdip = GdiPlus::Get();
  if (m_pBitmap == NULL || gdip == NULL) return FALSE;
  int x = m_nWidth / 2, top = -1, bottom = -1;
  for (int y = 0; y < m_nHeight; ++y) {
    Gdiplus::ARGB pixel = 0;
    if (gdip->BitmapGetPixel(m_pBitmap, x, y, &pixel) != Gdiplus::Ok) continue;
    if ((pixel >> 24) != 0) {
      if (top < 0) top = y;
      bottom = y;
    }
  }
  if (top < 0) return FALSE;
  *first = top;
  *last = bottom;
  return TRUE;
}

void SkinImage::Draw(HDC dc, int x, int y) const {
  RECT source = {0, 0, m_nWidth, m_nHeight};
  RECT dest = {x, y, x + m_nWidth, y + m_nHeight};
  DrawPart(dc, source, dest);
}

void SkinImage::DrawFrame(HDC dc, int frame, const RECT& dest) const {
  RECT source = FrameRect(frame);
  if (source.bottom > source.top) DrawPart(dc, source, dest);
}

void SkinImage::DrawPart(HDC dc, const RECT& source, const RECT& dest) const {
  const GdiPlus* gdip = GdiPlus::Get();
  if (m_pBitmap == NULL || gdip == NULL || dc == NULL) return;
  int sw = source.right - source.left, sh = source.bottom - source.top;
  int dw = dest.right - dest.left, dh = dest.bottom - dest.top;
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  Gdiplus::GpGraphics* graphics = NULL;
  if (gdip->CreateFromHDC(dc, &graphics) != Gdiplus::Ok || graphics == NULL) {
    LogA(LOG_ERROR, "[SkinImage] [DrawPart] GdipCreateFromHDC fail, error %lu", GetLastError());
    return;
  }
  if (sw != dw || sh != dh) {
    gdip->SetInterpolationMode(graphics, Gdiplus::InterpolationModeHighQualityBicubic);
    // Half-pixel offset keeps the edge rows of a scaled frame from bleeding into the next.
    gdip->SetPixelOffsetMode(graphics, Gdiplus::PixelOffsetModeHalf);
  }
  gdip->DrawImageRectRectI(graphics, m_pBitmap, dest.left, dest.top, dw, dh, source.left,
                           source.top, sw, sh, Gdiplus::UnitPixel, NULL, NULL, NULL);
  gdip->DeleteGraphics(graphics);
}
