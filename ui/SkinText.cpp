#include "ui/SkinText.h"

#include "httpdown/log/Log.h"

namespace {
// A screen-compatible memory DC for measuring, freed with its scope.
class MeasureDc {
 public:
  MeasureDc() : m_hDc(CreateCompatibleDC(NULL)) {}
  ~MeasureDc() {
    if (m_hDc != NULL) DeleteDC(m_hDc);
  }
  HDC Get() const { return m_hDc; }

 private:
  HDC m_hDc;
};
}  // namespace

SkinText::SkinText()
    : m_strFace(L"Open Sans"),
      m_nPixelHeight(13),
      m_bBold(FALSE),
      m_color(RGB(0, 0, 0)),
      m_nLineWidth(0),
      m_align(kAlignLeft),
      m_bSingleLine(FALSE),
      m_hFont(NULL),
      m_bRequestedFace(FALSE),
      m_bLaidOut(FALSE),
      m_size(),
      m_nLineHeight(0) {}

SkinText::~SkinText() {
  if (m_hFont != NULL) DeleteObject(m_hFont);
}

void SkinText::SetText(const std::wstring& text) {
  m_strText = text;
  m_bLaidOut = FALSE;
}

void SkinText::SetFont(const wchar_t* face, int pixelHeight, BOOL bold) {
  m_strFace = face != NULL ? face : L"";
  m_nPixelHeight = pixelHeight > 0 ? pixelHeight : 13;
  m_bBold = bold;
  if (m_hFont != NULL) DeleteObject(m_hFont);
  m_hFont = NULL;
  m_bLaidOut = FALSE;
}

void SkinText::SetLineWidth(int width) {
  m_nLineWidth = width > 0 ? width : 0;
  m_bLaidOut = FALSE;
}

void SkinText::SetSingleLine(BOOL single) {
  m_bSingleLine = single;
  m_bLaidOut = FALSE;
}

HFONT SkinText::Font() {
  if (m_hFont != NULL) return m_hFont;
  LOGFONTW lf = {};
  lf.lfHeight = -m_nPixelHeight;
  lf.lfWeight = m_bBold ? FW_BOLD : FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfQuality = CLEARTYPE_QUALITY;
  lstrcpynW(lf.lfFaceName, m_strFace.c_str(), LF_FACESIZE);
  HFONT font = CreateFontIndirectW(&lf);
  // The mapper quietly substitutes a missing face; ask which face it picked.
  BOOL requested = FALSE;
  if (font != NULL) {
    MeasureDc dc;
    HGDIOBJ old = SelectObject(dc.Get(), font);
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc.Get(), LF_FACESIZE, face);
    SelectObject(dc.Get(), old);
    requested = lstrcmpiW(face, m_strFace.c_str()) == 0;
  }
  if (!requested) {
    if (font != NULL) DeleteObject(font);
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof(metrics);
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
      LogA(LOG_WARN, "[SkinText] [Font] SPI_GETNONCLIENTMETRICS fail, error %lu", GetLastError());
      lstrcpynW(metrics.lfMessageFont.lfFaceName, L"MS Shell Dlg", LF_FACESIZE);
    }
    LOGFONTW fallback = metrics.lfMessageFont;
    fallback.lfHeight = -m_nPixelHeight;
    fallback.lfWidth = 0;
    fallback.lfWeight = lf.lfWeight;
    fallback.lfQuality = lf.lfQuality;
    font = CreateFontIndirectW(&fallback);
    if (font == NULL) {
      LogA(LOG_ERROR, "[SkinText] [Font] CreateFontIndirect fail, error %lu", GetLastError());
    }
  }
  m_hFont = font;
  m_bRequestedFace = requested;
  return m_hFont;
}

BOOL SkinText::HasRequestedFace() {
  Font();
  return m_bRequestedFace;
}

UINT SkinText::Format() const {
  UINT format = DT_NOPREFIX;
  if (m_align == kAlignCenter) format |= DT_CENTER;
  if (m_align == kAlignRight) format |= DT_RIGHT;
  if (m_bSingleLine || m_nLineWidth == 0)
    format |= DT_SINGLELINE;
  else
    format |= DT_WORDBREAK | DT_EDITCONTROL;
  return format;
}

void SkinText::Layout() {
  if (m_bLaidOut) return;
  m_size.cx = m_size.cy = 0;
  m_nLineHeight = 0;
  MeasureDc dc;
  HFONT font = Font();
  if (dc.Get() == NULL) {
    LogA(LOG_ERROR, "[SkinText] [Layout] CreateCompatibleDC fail, error %lu", GetLastError());
    return;
  }
  HGDIOBJ old = font != NULL ? SelectObject(dc.Get(), font) : NULL;
  TEXTMETRICW tm = {};
  GetTextMetricsW(dc.Get(), &tm);
  m_nLineHeight = tm.tmHeight;
  if (!m_strText.empty()) {
    RECT r = {0, 0, m_nLineWidth > 0 ? m_nLineWidth : 0x7fff, 0};
    DrawTextW(dc.Get(), m_strText.c_str(), static_cast<int>(m_strText.size()), &r,
              Format() | DT_CALCRECT);
    m_size.cx = r.right - r.left;
    m_size.cy = r.bottom - r.top;
    if (m_nLineWidth > 0 && m_size.cx > m_nLineWidth) m_size.cx = m_nLineWidth;
  }
  if (old != NULL) SelectObject(dc.Get(), old);
  m_bLaidOut = TRUE;
}

int SkinText::Width() {
  Layout();
  return m_size.cx;
}

int SkinText::Height() {
  Layout();
  return m_size.cy;
}

int SkinText::LineHeight() {
  Layout();
  return m_nLineHeight;
}

void SkinText::Draw(HDC dc, int x, int y) {
  Layout();
  if (dc == NULL || m_strText.empty()) return;
  RECT r = {x, y, x + m_size.cx, y + m_size.cy};
  HGDIOBJ old = SelectObject(dc, Font());
  int mode = SetBkMode(dc, TRANSPARENT);
  COLORREF color = SetTextColor(dc, m_color);
  DrawTextW(dc, m_strText.c_str(), static_cast<int>(m_strText.size()), &r, Format());
  SetTextColor(dc, color);
  SetBkMode(dc, mode);
  SelectObject(dc, old);
}

void SkinText::DrawIn(HDC dc, const RECT& box) {
  if (dc == NULL || m_strText.empty()) return;
  RECT r = box;
  HGDIOBJ old = SelectObject(dc, Font());
  int mode = SetBkMode(dc, TRANSPARENT);
  COLORREF color = SetTextColor(dc, m_color);
  UINT format = DT_NOPREFIX | DT_SINGLELINE | DT_VCENTER;
  if (m_align == kAlignCenter) format |= DT_CENTER;
  if (m_align == kAlignRight) format |= DT_RIGHT;
  DrawTextW(dc, m_strText.c_str(), static_cast<int>(m_strText.size()), &r, format);
  SetTextColor(dc, color);
  SetBkMode(dc, mode);
  SelectObject(dc, old);
}

POINT SkinText::PlaceCentered(int windowWidth, int preferredTop, int bottomLimit, int topLimit) {
  Layout();
  POINT p = {(windowWidth - m_size.cx) / 2, preferredTop};
  if (p.y + m_size.cy > bottomLimit) p.y = bottomLimit - m_size.cy;
  if (p.y < topLimit) p.y = topLimit;
  return p;
}
