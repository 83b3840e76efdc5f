// Stands in for the downloaded installer: writes the arguments it was started with, one per
// line in UTF-8, to "<its own path>.record" and ends.
#include <windows.h>
#include <shellapi.h>

#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  wchar_t self[1024] = {0};
  GetModuleFileNameW(NULL, self, 1024);
  std::wstring lines;
  for (int i = 1; argv != NULL && i < count; ++i) lines += std::wstring(argv[i]) + L"\n";
  char utf8[8192] = {0};
  int bytes = WideCharToMultiByte(CP_UTF8, 0, lines.c_str(), static_cast<int>(lines.size()), utf8,
                                  sizeof(utf8), NULL, NULL);
  // Written under another name and renamed, so a reader never sees half a record.
  std::wstring record = std::wstring(self) + L".record";
  std::wstring partial = record + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, utf8, static_cast<DWORD>(bytes), &written, NULL);
  CloseHandle(file);
  return MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
