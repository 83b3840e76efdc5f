#pragma once
#include "httpdown/http/IWinHttp.h"

// Owns one WinHTTP handle and closes it through the seam that opened it. Not thread-safe:
// the owner guards it (CHTTPRequest holds its handles under its own lock).
class CInternetHandle {
 public:
  explicit CInternetHandle(IWinHttp* api) : m_api(api), m_h(NULL) {}
  ~CInternetHandle() { Reset(); }
  CInternetHandle(const CInternetHandle&) = delete;
  CInternetHandle& operator=(const CInternetHandle&) = delete;

  HINTERNET Get() const { return m_h; }
  bool IsValid() const { return m_h != NULL; }
  void Reset(HINTERNET h = NULL) {
    if (m_h != NULL) m_api->CloseHandle(m_h);
    m_h = h;
  }

 private:
  IWinHttp* m_api;
  HINTERNET m_h;
};
