#pragma once
#include <windows.h>
#include <objidl.h>

#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

// GDI+ resolved at run time: the program imports no GDI+ symbol, and the DLL comes from
// wherever the caller's loader takes it (the system folder in the program). Start before
// the first image, stop after the last one is gone.
// Threading: Start and Stop on one thread; the resolved functions from any thread.
class GdiPlus {
 public:
  typedef HMODULE (*DllLoader)(const wchar_t* name);

  // FALSE when the DLL or one of its functions is missing, or GdiplusStartup fails; the
  // kit then draws no images (texts and the window itself still work).
  static BOOL Start(DllLoader loader);
  static void Stop();
  // The started API, or NULL.
  static const GdiPlus* Get();

  typedef Gdiplus::GpStatus(WINGDIPAPI* FnStartup)(ULONG_PTR*, const Gdiplus::GdiplusStartupInput*,
                                                   Gdiplus::GdiplusStartupOutput*);
  typedef VOID(WINGDIPAPI* FnShutdown)(ULONG_PTR);
  typedef Gdiplus::GpStatus(WINGDIPAPI* FnCreateBitmapFromStream)(IStream*, Gdiplus::GpBitmap**);
  typedef Gdiplus::GpStatus(WINGDIPAPI* FnDisposeImage)(Gdiplus::GpImage*);
  typedef Gdiplus::GpStatus(WINGDIPAPI* FnGetImageSize)(Gdiplus::GpImage*, UINT*);
  typedef Gdiplus::GpStatus(WINGDIPAPI* FnBitmapGetPixel)(Gdiplus::GpBitmap*, INT, INT,
                                                          Gdiplus::ARGB*);
  typedef Gdiplus::GpStatus(WINGDIPAPI* FnCreateFromHDC)(HDC, Gdiplus::GpGraphics**);
  typedef Gdiplus::GpStatus(WINGDIPAPI* FnDeleteGraphics)(Gdiplus::GpGraphics*);
  typedef Gdiplus::GpStatus(WINGDIPAPI* FnSetInterpolationMode)(Gdiplus::GpGraphics*,
                                                                Gdiplus::InterpolationMode);
  typedef Gdiplus::GpStatus(WINGDIPAPI* FnSetPixelOffsetMode)(Gdiplus::GpGraphics*,
                                                              Gdiplus::PixelOffsetMode);
  typedef Gdiplus::GpStatus(WINGDIPAPI* FnDrawImageRectRectI)(Gdiplus::GpGraphics*,
                                                              Gdiplus::GpImage*, INT, INT, INT, INT,
                                                              INT, INT, INT, INT, Gdiplus::GpUnit,
                                                              const Gdiplus::GpImageAttributes*,
                                                              Gdiplus::DrawImageAbort, VOID*);

  FnCreateBitmapFromStream CreateBitmapFromStream;
  FnDisposeImage DisposeImage;
  FnGetImageSize GetImageWidth;
  FnGetImageSize GetImageHeight;
  FnBitmapGetPixel BitmapGetPixel;
  FnCreateFromHDC CreateFromHDC;
  FnDeleteGraphics DeleteGraphics;
  FnSetInterpolationMode SetInterpolationMode;
  FnSetPixelOffsetMode SetPixelOffsetMode;
  FnDrawImageRectRectI DrawImageRectRectI;

 private:
  GdiPlus();
  BOOL Resolve(HMODULE dll);

  HMODULE m_hDll;
  FnShutdown m_pShutdown;
  ULONG_PTR m_token;  // from GdiplusStartup; 0 while not started
};
