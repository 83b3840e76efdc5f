#include "ui/GdiPlus.h"

#include "httpdown/log/Log.h"

namespace {
GdiPlus* g_pGdiPlus = NULL;  // set while started

template <typename T>
BOOL Bind(HMODULE dll, const char* name, T* fn) {
  *fn = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  if (*fn == NULL) {
    LogA(LOG_ERROR, "[GdiPlus] [Resolve] %s missing, error %lu", name, GetLastError());
    return FALSE;
  }
  return TRUE;
}
}  // namespace

GdiPlus::GdiPlus()
    : CreateBitmapFromStream(NULL),
      DisposeImage(NULL),
      GetImageWidth(NULL),
      GetImageHeight(NULL),
      BitmapGetPixel(NULL),
      CreateFromHDC(NULL),
      DeleteGraphics(NULL),
      SetInterpolationMode(NULL),
      SetPixelOffsetMode(NULL),
      DrawImageRectRectI(NULL),
      m_hDll(NULL),
      m_pShutdown(NULL),
      m_token(0) {}

BOOL GdiPlus::Resolve(HMODULE dll) {
  return Bind(dll, "GdiplusShutdown", &m_pShutdown) &&
         Bind(dll, "GdipCreateBitmapFromStream", &CreateBitmapFromStream) &&
         Bind(dll, "GdipDisposeImage", &DisposeImage) &&
         Bind(dll, "GdipGetImageWidth", &GetImageWidth) &&
         Bind(dll, "GdipGetImageHeight", &GetImageHeight) &&
         Bind(dll, "GdipBitmapGetPixel", &BitmapGetPixel) &&
         Bind(dll, "GdipCreateFromHDC", &CreateFromHDC) &&
         Bind(dll, "GdipDeleteGraphics", &DeleteGraphics) &&
         Bind(dll, "GdipSetInterpolationMode", &SetInterpolationMode) &&
         Bind(dll, "GdipSetPixelOffsetMode", &SetPixelOffsetMode) &&
         Bind(dll, "GdipDrawImageRectRectI", &DrawImageRectRectI);
}

BOOL GdiPlus::Start(DllLoader loader) {
  if (g_pGdiPlus != NULL) return TRUE;
  if (loader == NULL) return FALSE;
  HMODULE dll = loader(L"gdiplus.dll");
  if (dll == NULL) {
    LogA(LOG_ERROR, "[GdiPlus] [Start] gdiplus.dll not loaded, error %lu", GetLastError());
    return FALSE;
  }
  GdiPlus* api = new GdiPlus();
  api->m_hDll = dll;
  FnStartup startup = NULL;
  Gdiplus::GdiplusStartupInput input;
  Gdiplus::GdiplusStartupOutput output;
  if (!api->Resolve(dll) || !Bind(dll, "GdiplusStartup", &startup)) {
    FreeLibrary(dll);
    delete api;
    return FALSE;
  }
  Gdiplus::GpStatus status = startup(&api->m_token, &input, &output);
  if (status != Gdiplus::Ok) {
    LogA(LOG_ERROR, "[GdiPlus] [Start] GdiplusStartup fail, status %d", static_cast<int>(status));
    FreeLibrary(dll);
    delete api;
    return FALSE;
  }
  g_pGdiPlus = api;
  return TRUE;
}

void GdiPlus::Stop() {
  GdiPlus* api = g_pGdiPlus;
  if (api == NULL) return;
  g_pGdiPlus = NULL;
  api->m_pShutdown(api->m_token);
  FreeLibrary(api->m_hDll);
  delete api;
}

const GdiPlus* GdiPlus::Get() {
  return g_pGdiPlus;
}
