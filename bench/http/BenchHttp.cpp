// Throughput of the block downloaders against a plain WinHTTP loop that sends the same
// ranged GETs, both from the local nginx that run.sh starts. Prints one line per case and
// the ratio ours / plain.
//   bench_http.exe PORT [MiB-unpaced] [MiB-paced]
#include <windows.h>
#include <winhttp.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "httpdown/http/CHTTPDownloaderManager.h"
#include "httpdown/http/CHTTPTaskStatistics.h"
#include "httpdown/log/Log.h"
#include "tests/support/TestHttpServer.h"

namespace {

const DWORD kBlock = 524288;

struct Result {
  double seconds = 0;
  ULONGLONG bytes = 0;
  int failures = 0;
  double MiBps() const { return seconds > 0 ? bytes / seconds / 1048576.0 : 0; }
};

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

Result RunOurs(CHTTPTaskStatistics& stats, const std::wstring& url, int threads, int blocks) {
  CHTTPDownloaderManager pool;
  CHTTPBlockDownload* main = NULL;
  pool.GetHttpBlockDownloader(&main, NULL);
  stats.AddNewManager(&pool);  // as a task does: the tester counts every read
  pool.SetControlledSpeed(0);
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  double t0 = Now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      CHTTPBlockDownload* d = NULL;
      if (!pool.GetHttpBlockDownloader(&d, NULL) || !d->SetUrl(url.c_str())) {
        ++failures;
        return;
      }
      std::vector<BYTE> buf(kBlock);
      for (int b; (b = next++) < blocks;) {
        DWORD more = 0;
        if (d->DownloadBlock(static_cast<ULONGLONG>(b) * kBlock, kBlock, buf.data(), &more) !=
            kBlockOk)
          ++failures;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  Result r;
  r.seconds = Now() - t0;
  r.bytes = static_cast<ULONGLONG>(blocks) * kBlock;
  r.failures = failures;
  stats.RemoveManager(&pool);
  pool.ReleaseAll();
  return r;
}

// One session and connection per thread; per block: open, range header, send, receive,
// read until the range is in, close.
Result RunPlain(INTERNET_PORT port, const std::wstring& path, int threads, int blocks) {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  double t0 = Now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      HINTERNET s = WinHttpOpen(L"CHTTPREQUEST", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
      HINTERNET c = s != NULL ? WinHttpConnect(s, L"127.0.0.1", port, 0) : NULL;
      std::vector<BYTE> buf(kBlock);
      for (int b; c != NULL && (b = next++) < blocks;) {
        ULONGLONG start = static_cast<ULONGLONG>(b) * kBlock;
        wchar_t headers[256];
        _snwprintf(headers, 255,
                   L"Pragma: no-cache\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
                   L"Range:bytes=%I64u-%I64u\r\n",
                   start, start + kBlock - 1);
        headers[255] = 0;
        HINTERNET r = WinHttpOpenRequest(c, L"GET", path.c_str(), NULL, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_REFRESH);
        DWORD got = 0;
        if (r != NULL && WinHttpSendRequest(r, headers, static_cast<DWORD>(-1), NULL, 0, 0, 0) &&
            WinHttpReceiveResponse(r, NULL)) {
          DWORD n = 0;
          while (got < kBlock && WinHttpReadData(r, buf.data() + got, kBlock - got, &n) && n > 0)
            got += n;
        }
        if (got != kBlock) ++failures;
        if (r != NULL) WinHttpCloseHandle(r);
      }
      if (c != NULL) WinHttpCloseHandle(c);
      if (s != NULL) WinHttpCloseHandle(s);
    });
  }
  for (std::thread& w : workers) w.join();
  Result r;
  r.seconds = Now() - t0;
  r.bytes = static_cast<ULONGLONG>(blocks) * kBlock;
  r.failures = failures;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_http PORT [MiB-unpaced] [MiB-paced]\n");
    return 2;
  }
  INTERNET_PORT port = static_cast<INTERNET_PORT>(atoi(argv[1]));
  int fastMiB = argc > 2 ? atoi(argv[2]) : 256;
  int slowMiB = argc > 3 ? atoi(argv[3]) : 64;
  CHTTPTaskStatistics stats;
  stats.Init();

  // nginx's limit_rate grants one second's worth at the start of every request, so with
  // 512 KiB ranges it never bites; the project's test server paces each connection for real.
  TestHttpServer paced;
  ServerReply reply;
  reply.size = 256ull << 20;
  reply.bytesPerSecond = 4 << 20;
  paced.SetReply(reply);
  struct Case {
    const char* name;
    INTERNET_PORT port;
    const wchar_t* path;
    int threads;
    int mib;
  } cases[] = {
      {"nginx unpaced, 1 thread", port, L"/fast/file.bin", 1, fastMiB},
      {"nginx unpaced, 5 threads", port, L"/fast/file.bin", 5, fastMiB},
      {"nginx limit_rate 4m, 1 thread", port, L"/slow/file.bin", 1, slowMiB},
      {"nginx limit_rate 4m, 5 threads", port, L"/slow/file.bin", 5, slowMiB},
      {"paced 4 MiB/s/conn, 1 thread", paced.Port(), L"/file.bin", 1, slowMiB / 2},
      {"paced 4 MiB/s/conn, 5 threads", paced.Port(), L"/file.bin", 5, slowMiB},
  };
  int failures = 0;
  printf("HTTP transport: %d MiB unpaced, %d MiB paced, 512 KiB ranges from local nginx\n", fastMiB,
         slowMiB);
  for (const Case& c : cases) {
    wchar_t url[128];
    _snwprintf(url, 127, L"http://127.0.0.1:%u%s", static_cast<unsigned>(c.port), c.path);
    url[127] = 0;
    // Interleaved rounds, the order flipping each round, so that drift of the machine
    // falls on both sides alike; each side's time is summed over its rounds.
    const int kRounds = 6;
    int blocks = c.mib * 2 / kRounds;
    if (blocks < c.threads) blocks = c.threads;
    RunPlain(c.port, c.path, c.threads, c.threads * 2);  // warm-up
    Result ours, plain;
    for (int round = 0; round < kRounds; ++round) {
      Result a, b;
      if (round % 2 == 0) {
        a = RunOurs(stats, url, c.threads, blocks);
        b = RunPlain(c.port, c.path, c.threads, blocks);
      } else {
        b = RunPlain(c.port, c.path, c.threads, blocks);
        a = RunOurs(stats, url, c.threads, blocks);
      }
      ours.seconds += a.seconds;
      ours.bytes += a.bytes;
      ours.failures += a.failures;
      plain.seconds += b.seconds;
      plain.bytes += b.bytes;
      plain.failures += b.failures;
    }
    failures += ours.failures + plain.failures;
    printf("%-32s ours %8.1f MiB/s  plain WinHTTP %8.1f MiB/s  ratio %.3f%s\n", c.name,
           ours.MiBps(), plain.MiBps(), plain.MiBps() > 0 ? ours.MiBps() / plain.MiBps() : 0,
           ours.failures + plain.failures ? "  (failed blocks!)" : "");
    fflush(stdout);
  }
  stats.Uninit();
  return failures == 0 ? 0 : 1;
}
