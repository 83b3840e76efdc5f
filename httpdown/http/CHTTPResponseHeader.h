#pragma once
#include <windows.h>

#include <string>

#include "httpdown/http/IWinHttp.h"

// Reads status, Content-Length, Content-Range and Last-Modified of a received response.
// Borrows the request handle (never closes it); lives on the owning thread's stack only while
// the request object lends it the handle.
class CHTTPResponseHeader {
 public:
  CHTTPResponseHeader(IWinHttp& api, HINTERNET request) : m_api(api), m_hRequest(request) {}
  ~CHTTPResponseHeader() { m_hRequest = NULL; }
  CHTTPResponseHeader(const CHTTPResponseHeader&) = delete;
  CHTTPResponseHeader& operator=(const CHTTPResponseHeader&) = delete;

  // 0 on failure.
  DWORD GetStatusCode();
  // All ones when missing, or not all decimal digits, or not below the largest u64.
  ULONGLONG GetContentLength();
  BOOL GetModifyTime(SYSTEMTIME* out);
  // Content-Length by the strict rule, without a log line when it is absent (chunked).
  BOOL QueryContentLength(ULONGLONG* out);
  // Raw Content-Range text; FALSE when the response has none.
  BOOL GetContentRange(std::wstring* text);

  // Strict Content-Length rule: one or more decimal digits and nothing else, below 2^64-1.
  static ULONGLONG ParseContentLength(const wchar_t* text);
  // "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); FALSE for anything else.
  static BOOL ParseContentRange(const wchar_t* text, ULONGLONG* first, ULONGLONG* last);

 private:
  IWinHttp& m_api;
  HINTERNET m_hRequest;
};
