// Write-back throughput of the block store against a plain sequential write, and the time
// to resume a large index. Prints its figures; asserts nothing.
//   bench_store [MiB to write, default 1024]
#include <windows.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "httpdown/log/ScopedHandle.h"
#include "httpdown/store/IdxFile.h"
#include "httpdown/store/IdxFileResult.h"
#include "httpdown/store/WinFileOps.h"

namespace {

const uint32_t kChunk = 524288;
const int kWriters = 5;

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return double(c.QuadPart) / double(f.QuadPart);
}

std::wstring TempFile(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + name;
}

void Remove(const std::wstring& path) {
  DeleteFileW(path.c_str());
  DeleteFileW((path + L".idx").c_str());
}

// What a download thread receives: the same bytes for every section, marked with its offset.
void Fill(uint8_t* dst, const std::vector<uint8_t>& src, uint64_t offset, uint32_t n) {
  memcpy(dst, src.data(), n);
  memcpy(dst, &offset, sizeof(offset));
}

// The real calls, timed: where a write-back spends its time.
class TimedOps : public WinFileOps {
 public:
  BOOL Write(HANDLE f, const void* d, DWORD n, DWORD* done) override {
    const double t0 = Now();
    BOOL ok = WinFileOps::Write(f, d, n, done);
    write += Now() - t0;
    return ok;
  }
  BOOL Flush(HANDLE f) override {
    const double t0 = Now();
    BOOL ok = WinFileOps::Flush(f);
    flush += Now() - t0;
    ++flushes;
    return ok;
  }
  BOOL FlushView(const void* b, SIZE_T n) override {
    const double t0 = Now();
    BOOL ok = WinFileOps::FlushView(b, n);
    view += Now() - t0;
    return ok;
  }
  double write = 0, flush = 0, view = 0;
  int flushes = 0;
};

double PlainWrite(const std::wstring& path, uint64_t size, const std::vector<uint8_t>& src) {
  std::vector<uint8_t> buf(kChunk);
  const double t0 = Now();
  ScopedHandle f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL));
  if (!f.IsValid()) return -1;
  for (uint64_t at = 0; at < size; at += kChunk) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, size - at));
    Fill(buf.data(), src, at, n);
    DWORD done = 0;
    if (!WriteFile(f.Get(), buf.data(), n, &done, NULL) || done != n) return -1;
  }
  FlushFileBuffers(f.Get());
  f.Reset();
  return Now() - t0;
}

double StoreWrite(const std::wstring& path, uint64_t size, const std::vector<uint8_t>& src,
                  TimedOps& ops) {
  const double t0 = Now();
  IdxFile store(ops);
  SYSTEMTIME t = {};
  if (store.Init(path.c_str(), &t, size, FALSE) != kIdxCreated) return -1;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      for (;;) {
        Section s;
        BYTE* buf = NULL;
        if (store.GetSection(&s, &buf) != kIdxOk) return;
        Fill(buf, src, s.start, static_cast<uint32_t>(s.end - s.start));
        store.WriteSection(buf, s);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  store.Finish();
  const bool ok = store.IsFull() && !store.HasIoError();
  store.Close();
  return ok ? Now() - t0 : -1;
}

// Resume of an index over a file of size bytes whose every other run of blocks is marked,
// which gives the longest need list the bits allow for that run length.
double Resume(const std::wstring& path, uint64_t size, uint32_t run, uint64_t* missing) {
  {
    IdxFile store;
    SYSTEMTIME t = {};
    if (store.Init(path.c_str(), &t, size, FALSE) != kIdxCreated) return -1;
  }
  if (run > 0) {
    ScopedHandle idx(CreateFileW((path + L".idx").c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
    LARGE_INTEGER len;
    GetFileSizeEx(idx.Get(), &len);
    const uint32_t blocks = static_cast<uint32_t>((size + 16383) / 16384);
    const size_t header = static_cast<size_t>(len.QuadPart) - 8 - (blocks + 7) / 8;
    std::vector<uint8_t> area(8 + (blocks + 7) / 8, 0);
    memcpy(area.data(), &blocks, 4);
    for (uint32_t i = 0; i < blocks; ++i)
      if ((i / run) % 2 == 0) area[8 + i / 8] |= 0x80 >> (i % 8);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(header);
    SetFilePointerEx(idx.Get(), at, NULL, FILE_BEGIN);
    DWORD done = 0;
    WriteFile(idx.Get(), area.data(), static_cast<DWORD>(area.size()), &done, NULL);
  }
  const double t0 = Now();
  IdxFile store;
  SYSTEMTIME t = {};
  if (store.Init(path.c_str(), &t, size, FALSE) != kIdxResumed) return -1;
  const double elapsed = Now() - t0;
  *missing = size - store.GetDownloadedSize();
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? strtoull(argv[1], NULL, 10) : 1024;
  const uint64_t size = mib << 20;
  std::vector<uint8_t> src(kChunk);
  for (uint32_t i = 0; i < kChunk; ++i) src[i] = static_cast<uint8_t>(i * 131 + 7);

  const std::wstring plainPath = TempFile(L"hd-bench-plain.bin");
  const std::wstring storePath = TempFile(L"hd-bench-store.bin");
  printf("write-back: %" PRIu64 " MiB, %d writer threads, 512 KiB sections\n", mib, kWriters);
  // The disk and the page cache of the host make single runs noisy: alternate the two and
  // compare medians.
  const int kRounds = 5;
  std::vector<double> plain, store;
  for (int round = 1; round <= kRounds; ++round) {
    Sleep(2000);  // let the host finish writing back what the last run left
    const double p = PlainWrite(plainPath, size, src);
    Remove(plainPath);
    TimedOps ops;
    Sleep(2000);
    const double s = StoreWrite(storePath, size, src, ops);
    Remove(storePath);
    if (p < 0 || s < 0) {
      printf("round %d failed\n", round);
      return 1;
    }
    printf(
        "  round %d: plain %.2f s (%.0f MiB/s), store %.2f s (%.0f MiB/s; writes %.2f s, "
        "%d FlushFileBuffers %.2f s, view flushes %.2f s)\n",
        round, p, mib / p, s, mib / s, ops.write, ops.flushes, ops.flush, ops.view);
    plain.push_back(p);
    store.push_back(s);
  }
  std::sort(plain.begin(), plain.end());
  std::sort(store.begin(), store.end());
  const double mp = plain[kRounds / 2], ms = store[kRounds / 2];
  printf("median: plain %.2f s (%.0f MiB/s), store %.2f s (%.0f MiB/s)\n", mp, mib / mp, ms,
         mib / ms);
  printf("store / plain throughput: %.2f (medians of %d rounds)\n", mp / ms, kRounds);

  const uint64_t big = 4ull << 30;
  const std::wstring resumePath = TempFile(L"hd-bench-resume.bin");
  struct {
    const char* name;
    uint32_t run;
  } layouts[] = {
      {"nothing marked", 0}, {"every other 512 KiB marked", 32}, {"every other block marked", 1}};
  printf("resume of a 4 GiB index (262144 blocks):\n");
  for (const auto& l : layouts) {
    uint64_t missing = 0;
    const double t = Resume(resumePath, big, l.run, &missing);
    Remove(resumePath);
    if (t < 0) {
      printf("  %s: failed\n", l.name);
      return 1;
    }
    printf("  %-28s %7.1f ms (%" PRIu64 " MiB missing)\n", l.name, t * 1000, missing >> 20);
  }
  return 0;
}
