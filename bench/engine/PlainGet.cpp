// What the platform allows without the engine's bookkeeping: one HEAD for the size, then
// CONNS threads, each with its own session and connection, fetching 512 KiB ranges lowest
// first with plain WinHTTP calls and writing each at its offset with a plain WriteFile; one
// FlushFileBuffers at the end. No index, no retries: any failure ends the run with exit 1.
//   bench_engine.exe URL SAVEPATH [CONNS]
#include <windows.h>
#include <winhttp.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD kRange = 524288;
const int kTimeoutMs = 30000;

struct Target {
  std::wstring host;
  std::wstring path;
  INTERNET_PORT port = 80;
};

bool CrackUrl(const wchar_t* url, Target* t) {
  URL_COMPONENTS uc = {};
  uc.dwStructSize = sizeof(uc);
  wchar_t host[256], path[2048];
  uc.lpszHostName = host;
  uc.dwHostNameLength = 256;
  uc.lpszUrlPath = path;
  uc.dwUrlPathLength = 2048;
  if (!WinHttpCrackUrl(url, 0, 0, &uc) || uc.nScheme != INTERNET_SCHEME_HTTP) return false;
  t->host.assign(host, uc.dwHostNameLength);
  t->path.assign(path, uc.dwUrlPathLength);
  t->port = uc.nPort;
  return true;
}

// One session with one connection; both closed on destruction.
class Connection {
 public:
  explicit Connection(const Target& t) {
    m_session = WinHttpOpen(L"CHTTPREQUEST", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    if (m_session == NULL) return;
    WinHttpSetTimeouts(m_session, kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs);
    m_connect = WinHttpConnect(m_session, t.host.c_str(), t.port, 0);
  }
  ~Connection() {
    if (m_connect != NULL) WinHttpCloseHandle(m_connect);
    if (m_session != NULL) WinHttpCloseHandle(m_session);
  }
  HINTERNET Get() const { return m_connect; }

 private:
  HINTERNET m_session = NULL;
  HINTERNET m_connect = NULL;
};

DWORD QueryNumber(HINTERNET request, DWORD what) {
  DWORD value = 0, size = sizeof(value);
  if (!WinHttpQueryHeaders(request, what | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &value, &size, WINHTTP_NO_HEADER_INDEX))
    return 0;
  return value;
}

bool HeadSize(const Target& t, ULONGLONG* size) {
  Connection c(t);
  if (c.Get() == NULL) return false;
  HINTERNET r = WinHttpOpenRequest(c.Get(), L"HEAD", t.path.c_str(), NULL, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  bool ok = false;
  if (r != NULL && WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, NULL, 0, 0, 0) &&
      WinHttpReceiveResponse(r, NULL) && QueryNumber(r, WINHTTP_QUERY_STATUS_CODE) == 200) {
    wchar_t text[32];
    DWORD len = sizeof(text);
    if (WinHttpQueryHeaders(r, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text,
                            &len, WINHTTP_NO_HEADER_INDEX)) {
      *size = _wcstoui64(text, NULL, 10);
      ok = true;
    }
  }
  if (r != NULL) WinHttpCloseHandle(r);
  return ok;
}

bool FetchRange(HINTERNET connect, const Target& t, ULONGLONG start, DWORD length, BYTE* buffer) {
  wchar_t headers[128];
  _snwprintf(headers, 127, L"Range: bytes=%I64u-%I64u\r\n", start, start + length - 1);
  headers[127] = 0;
  HINTERNET r = WinHttpOpenRequest(connect, L"GET", t.path.c_str(), NULL, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  DWORD got = 0;
  if (r != NULL && WinHttpSendRequest(r, headers, static_cast<DWORD>(-1), NULL, 0, 0, 0) &&
      WinHttpReceiveResponse(r, NULL) && QueryNumber(r, WINHTTP_QUERY_STATUS_CODE) == 206) {
    DWORD n = 0;
    while (got < length && WinHttpReadData(r, buffer + got, length - got, &n) && n > 0) got += n;
  }
  if (r != NULL) WinHttpCloseHandle(r);
  return got == length;
}

bool WriteAt(HANDLE file, ULONGLONG offset, const BYTE* data, DWORD length) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  return WriteFile(file, data, length, &written, &at) && written == length;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_engine URL SAVEPATH [CONNS]\n");
    return 2;
  }
  int conns = argc > 3 ? _wtoi(argv[3]) : 5;
  if (conns < 1 || conns > 64) conns = 5;
  Target t;
  ULONGLONG size = 0;
  if (!CrackUrl(argv[1], &t) || !HeadSize(t, &size)) {
    fprintf(stderr, "bench_engine: no size from HEAD\n");
    return 1;
  }
  HANDLE file =
      CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "bench_engine: cannot create the file (%lu)\n", GetLastError());
    return 1;
  }
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  bool ok = SetFilePointerEx(file, end, NULL, FILE_BEGIN) && SetEndOfFile(file);

  ULONGLONG ranges = (size + kRange - 1) / kRange;
  std::atomic<ULONGLONG> next{0};
  std::atomic<bool> failed{!ok};
  std::vector<std::thread> workers;
  for (int i = 0; i < conns; ++i) {
    workers.emplace_back([&] {
      Connection c(t);
      std::vector<BYTE> buffer(kRange);
      for (ULONGLONG k; !failed && (k = next++) < ranges;) {
        ULONGLONG start = k * kRange;
        DWORD length = static_cast<DWORD>(size - start < kRange ? size - start : kRange);
        if (c.Get() == NULL || !FetchRange(c.Get(), t, start, length, buffer.data()) ||
            !WriteAt(file, start, buffer.data(), length))
          failed = true;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  if (!FlushFileBuffers(file)) failed = true;
  CloseHandle(file);
  if (failed) fprintf(stderr, "bench_engine: download failed\n");
  return failed ? 1 : 0;
}
