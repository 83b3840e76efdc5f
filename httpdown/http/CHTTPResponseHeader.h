#pragma once
#include <windows.h>

#include <string>

#include "httpdown/http/IWinHttp.h"

// Reads status, Content-Length, Content-Range, Content-Encoding and Last-Modified of a
// received response.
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
  // TRUE when the body is the resource's own bytes: no Content-Encoding, or only "identity".
  // coding (when given) receives the value seen, cut to chars - 1 characters.
  BOOL IsIdentityEncoded(wchar_t* coding = NULL, size_t chars = 0);
  static const size_t kCodingChars = 128;

  // Strict Content-Length rule: one or more decimal digits and nothing else, below 2^64-1.
  static ULONGLONG ParseContentLength(const wchar_t* text);
  // "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); FALSE for anything else. *total (when
  // asked for) is 0 for "*": a real total is never 0, the last byte lies below it.
  static BOOL ParseContentRange(const wchar_t* text, ULONGLONG* first, ULONGLONG* last,
                                ULONGLONG* total = NULL);
  // A Content-Encoding value that leaves the bytes as they are: each coding of the list is
  // "identity" (any case), or the value is blank.
  static BOOL IsIdentityCoding(const wchar_t* text);

 private:
  IWinHttp& m_api;
  HINTERNET m_hRequest;
};
