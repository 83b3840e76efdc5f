// Reads the block stamped into its own file and prints "TRUE", the URL and the arguments on
// three lines in UTF-8, or "FALSE".
#include <windows.h>
#include <stdio.h>

#include <string>

#include "app/StampedConfig.h"

namespace {
void PrintLine(const std::wstring& text) {
  char utf8[4096] = {0};
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8, sizeof(utf8) - 1, NULL, NULL);
  printf("%s\n", utf8);
}
}  // namespace

int main() {
  std::wstring url = L"(none)", args;
  if (!ReadStampedConfig(url, &args)) {
    printf("FALSE\n");
    return 1;
  }
  printf("TRUE\n");
  PrintLine(url);
  PrintLine(args);
  return 0;
}
