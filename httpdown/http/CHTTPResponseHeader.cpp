#include "httpdown/http/CHTTPResponseHeader.h"

#include <wchar.h>

#include "httpdown/log/Log.h"

namespace {

const ULONGLONG kNoLength = ~0ULL;

// Digits at p as a u64; FALSE when there are none or the value does not fit.
BOOL ReadNumber(const wchar_t*& p, ULONGLONG* out) {
  const wchar_t* start = p;
  ULONGLONG v = 0;
  while (*p >= L'0' && *p <= L'9') {
    ULONGLONG d = static_cast<ULONGLONG>(*p - L'0');
    if (v > (kNoLength - d) / 10) return FALSE;
    v = v * 10 + d;
    ++p;
  }
  if (p == start) return FALSE;
  *out = v;
  return TRUE;
}

}  // namespace

ULONGLONG CHTTPResponseHeader::ParseContentLength(const wchar_t* text) {
  if (text == NULL) return kNoLength;
  const wchar_t* p = text;
  ULONGLONG v = 0;
  if (!ReadNumber(p, &v) || *p != 0 || v == kNoLength) return kNoLength;
  return v;
}

BOOL CHTTPResponseHeader::ParseContentRange(const wchar_t* text, ULONGLONG* first, ULONGLONG* last,
                                            ULONGLONG* total) {
  if (text == NULL || _wcsnicmp(text, L"bytes", 5) != 0) return FALSE;
  const wchar_t* p = text + 5;
  if (*p != L' ' && *p != L'=') return FALSE;
  while (*p == L' ' || *p == L'=') ++p;
  ULONGLONG a = 0, b = 0, n = 0;
  if (!ReadNumber(p, &a) || *p++ != L'-' || !ReadNumber(p, &b) || *p++ != L'/') return FALSE;
  if (*p == L'*') {
    ++p;
  } else if (!ReadNumber(p, &n) || b >= n) {
    return FALSE;
  }
  if (*p != 0 || b < a) return FALSE;
  *first = a;
  *last = b;
  if (total != NULL) *total = n;
  return TRUE;
}

BOOL CHTTPResponseHeader::IsIdentityCoding(const wchar_t* text) {
  if (text == NULL) return TRUE;
  for (const wchar_t* p = text;;) {
    while (*p == L' ' || *p == L'\t' || *p == L',') ++p;
    if (*p == 0) return TRUE;
    const wchar_t* end = p;
    while (*end != 0 && *end != L',' && *end != L' ' && *end != L'\t') ++end;
    if (end - p != 8 || _wcsnicmp(p, L"identity", 8) != 0) return FALSE;
    p = end;
  }
}

DWORD CHTTPResponseHeader::GetStatusCode() {
  if (m_hRequest == NULL) {
    LogW(LOG_ERROR, L"[CHTTPResponseHeader] [GetStatusCode] invalid handle");
    return 0;
  }
  DWORD status = 0;
  DWORD len = sizeof(status);
  if (!m_api.QueryHeaders(m_hRequest, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          &status, &len)) {
    LogW(LOG_ERROR,
         L"[CHTTPResponseHeader] [GetStatusCode] query STATUS CODE fail, [ERROR CODE] %d",
         static_cast<int>(GetLastError()));
    return 0;
  }
  return status;
}

ULONGLONG CHTTPResponseHeader::GetContentLength() {
  if (m_hRequest == NULL) {
    LogW(LOG_ERROR, L"[CHTTPResponseHeader] [GetContentLength] invalid handle");
    return kNoLength;
  }
  wchar_t text[64] = {0};
  DWORD len = sizeof(text) - sizeof(wchar_t);  // room for our own terminator
  if (!m_api.QueryHeaders(m_hRequest, WINHTTP_QUERY_CONTENT_LENGTH, text, &len)) {
    LogW(LOG_ERROR,
         L"[CHTTPResponseHeader] [GetContentLength] query Content length fail, [ERROR CODE] %d",
         static_cast<int>(GetLastError()));
    return kNoLength;
  }
  text[len / sizeof(wchar_t) < 63 ? len / sizeof(wchar_t) : 63] = 0;
  return ParseContentLength(text);
}

BOOL CHTTPResponseHeader::GetModifyTime(SYSTEMTIME* out) {
  if (m_hRequest == NULL) {
    LogW(LOG_WARN, L"[CHTTPResponseHeader] [GetModifyTime] invalid handle");
    return FALSE;
  }
  if (out == NULL) {
    LogW(LOG_WARN, L"[CHTTPResponseHeader] [GetModifyTime] invalid param");
    return FALSE;
  }
  DWORD len = sizeof(SYSTEMTIME);
  if (!m_api.QueryHeaders(m_hRequest, WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                          out, &len)) {
    LogW(LOG_WARN,
         L"[CHTTPResponseHeader] [GetModifyTime] query Last Modified time fail, [ERROR CODE] %d",
         static_cast<int>(GetLastError()));
    return FALSE;
  }
  return TRUE;
}

BOOL CHTTPResponseHeader::QueryContentLength(ULONGLONG* out) {
  if (m_hRequest == NULL || out == NULL) return FALSE;
  wchar_t text[64] = {0};
  DWORD len = sizeof(text) - sizeof(wchar_t);
  if (!m_api.QueryHeaders(m_hRequest, WINHTTP_QUERY_CONTENT_LENGTH, text, &len)) return FALSE;
  text[len / sizeof(wchar_t) < 63 ? len / sizeof(wchar_t) : 63] = 0;
  *out = ParseContentLength(text);
  return *out != kNoLength;
}

BOOL CHTTPResponseHeader::IsIdentityEncoded(wchar_t* coding, size_t chars) {
  if (coding != NULL && chars > 0) coding[0] = 0;
  if (m_hRequest == NULL) return FALSE;
  // WinHTTP gives one occurrence per query, and a later one may carry the coding.
  const DWORD kMaxHeaders = 32;
  DWORD index = 0;
  for (DWORD n = 0; n < kMaxHeaders; ++n) {
    wchar_t buf[kCodingChars] = {0};
    DWORD len = sizeof(buf) - sizeof(wchar_t);
    const DWORD at = index;
    if (!m_api.QueryHeaders(m_hRequest, WINHTTP_QUERY_CONTENT_ENCODING, buf, &len, &index)) {
      // None (more): the identity; a value too long for the buffer is no coding we take.
      const DWORD error = GetLastError();
      if (error == ERROR_WINHTTP_HEADER_NOT_FOUND) return TRUE;
      if (coding != NULL && chars > 0) {
        _snwprintf(coding, chars - 1, L"(unread, error %u)", static_cast<unsigned>(error));
        coding[chars - 1] = 0;
      }
      return FALSE;
    }
    buf[len / sizeof(wchar_t) < kCodingChars - 1 ? len / sizeof(wchar_t) : kCodingChars - 1] = 0;
    if (!IsIdentityCoding(buf)) {
      if (coding != NULL && chars > 0) {
        wcsncpy(coding, buf, chars - 1);
        coding[chars - 1] = 0;
      }
      return FALSE;
    }
    if (index == at) return TRUE;  // a platform that does not advance: nothing more to learn
  }
  return FALSE;  // a list this long is no answer we take
}

BOOL CHTTPResponseHeader::GetContentRange(std::wstring* text) {
  if (m_hRequest == NULL || text == NULL) return FALSE;
  wchar_t buf[128] = {0};
  DWORD len = sizeof(buf) - sizeof(wchar_t);
  if (!m_api.QueryHeaders(m_hRequest, WINHTTP_QUERY_CONTENT_RANGE, buf, &len)) return FALSE;
  buf[len / sizeof(wchar_t) < 127 ? len / sizeof(wchar_t) : 127] = 0;
  text->assign(buf);
  return TRUE;
}
