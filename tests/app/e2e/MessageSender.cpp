// Test tool: another program on the same desktop that sends the window titled TITLE its two
// download messages with made-up values, as any program may: completions that did not
// happen and error texts at addresses that mean nothing in the window's process.
//   message_sender.exe TITLE
// Prints how many error messages the window took; exit 0 when it took all of them, 1 when
// no window has the title, 2 when one was not taken (the window hung or went).
#include <windows.h>

#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: message_sender TITLE\n");
    return 100;
  }
  HWND window = FindWindowW(NULL, argv[1]);
  if (window == NULL) {
    fprintf(stderr, "no window\n");
    return 1;
  }
  const UINT kComplete = WM_USER + 101;
  const UINT kError = WM_USER + 102;
  static const wchar_t kOwnText[] = L"a text in the sender's memory";
  const LPARAM kJunk[] = {
      1,
      0x10,
      0x12345678,
      static_cast<LPARAM>(0xDEADBEEF),
      static_cast<LPARAM>(0x80000000),
      0x00400000,  // the window's own image: readable, but no text of its callback
      reinterpret_cast<LPARAM>(kOwnText),
  };
  int taken = 0;
  for (LPARAM junk : kJunk) {
    PostMessageW(window, kComplete, 0, 0);
    PostMessageW(window, kComplete, static_cast<WPARAM>(junk), junk);
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(window, kError, 0, junk, SMTO_ABORTIFHUNG, 10000, &result) != 0)
      ++taken;
  }
  const int total = static_cast<int>(sizeof(kJunk) / sizeof(kJunk[0]));
  printf("%d of %d taken\n", taken, total);
  return taken == total ? 0 : 2;
}
