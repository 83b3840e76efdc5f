// ui_post_key PROGRAM_PATH KEY
// Posts a key (esc or enter) to the window titled "ZYN" of the process started from
// PROGRAM_PATH, through the window's own queue: other tests' windows on the same display
// may hold the keyboard focus, so X input would reach them instead. Exit code 0 when posted.
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

namespace {
struct Search {
  const wchar_t* program;
  HWND found;
};

BOOL CALLBACK Visit(HWND window, LPARAM param) {
  Search* search = reinterpret_cast<Search*>(param);
  wchar_t title[16] = {};
  GetWindowTextW(window, title, 16);
  if (wcscmp(title, L"ZYN") != 0) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == NULL) return TRUE;
  wchar_t image[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  BOOL got = QueryFullProcessImageNameW(process, 0, image, &size);
  CloseHandle(process);
  if (got && _wcsicmp(image, search->program) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  UINT key = wcscmp(argv[2], L"esc") == 0     ? VK_ESCAPE
             : wcscmp(argv[2], L"enter") == 0 ? VK_RETURN
                                              : 0;
  if (key == 0) return 2;
  Search search = {argv[1], NULL};
  EnumWindows(&Visit, reinterpret_cast<LPARAM>(&search));
  if (search.found == NULL) {
    fwprintf(stderr, L"no ZYN window of %ls\n", argv[1]);
    return 1;
  }
  PostMessageW(search.found, WM_KEYDOWN, key, 1);
  PostMessageW(search.found, WM_KEYUP, key, 0xC0000001);
  return 0;
}
