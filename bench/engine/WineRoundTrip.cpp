// The cost of one kernel-object wait: under Wine each one is a round trip to the wineserver,
// which bounds every WinHTTP figure of the machine. Prints microseconds per wait.
//   bench_engine_rtt.exe [WAITS]     (default 100000; 0 only starts and ends the process)
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  long waits = argc > 1 ? atol(argv[1]) : 100000;
  if (waits <= 0) return 0;
  HANDLE event = CreateEventW(NULL, TRUE, TRUE, NULL);  // manual reset, stays signalled
  if (event == NULL) {
    fprintf(stderr, "bench_engine_rtt: CreateEvent failed (%lu)\n", GetLastError());
    return 1;
  }
  LARGE_INTEGER f, t0, t1;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t0);
  for (long i = 0; i < waits; ++i) {
    if (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) {
      fprintf(stderr, "bench_engine_rtt: wait failed (%lu)\n", GetLastError());
      CloseHandle(event);
      return 1;
    }
  }
  QueryPerformanceCounter(&t1);
  CloseHandle(event);
  double us = static_cast<double>(t1.QuadPart - t0.QuadPart) * 1e6 /
              static_cast<double>(f.QuadPart) / static_cast<double>(waits);
  printf("%.2f\n", us);
  return 0;
}
