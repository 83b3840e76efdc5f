// The stand-in installer of the end-to-end tests. It writes what it was started with into
// "<its own path>.record" (UTF-8, one "key=value" per line) and exits. The record is written
// to a temporary name and moved into place, so a reader never sees half of it.
#include <windows.h>
#include <shellapi.h>

#include <string>

#ifndef RECORDING_INSTALLER_BULK
#define RECORDING_INSTALLER_BULK (2560 * 1024)
#endif
// Stored bytes, so that one download spans several sections and download threads.
extern "C" __attribute__((used))
const unsigned char kRecordingInstallerBulk[RECORDING_INSTALLER_BULK] = {1};

namespace {

// Patched by the tests to make a tampered copy: it must stay in the signed bytes.
volatile const char kBuildMark[] = "recording-installer-mark:ORIGINAL";

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0, NULL, NULL);
  std::string out(size > 0 ? size : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &out[0], size, NULL, NULL);
  }
  return out;
}

// Line breaks inside a value would split the record's lines.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::wstring ModulePath() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(NULL, &path[0], (DWORD)path.size());
  path.resize(n < path.size() ? n : 0);
  return path;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (kRecordingInstallerBulk[0] != 1) return 5;
  std::wstring self = ModulePath();
  if (self.empty()) return 2;

  const wchar_t* commandLine = GetCommandLineW();
  std::string record;
  record += "cmdline=" + Escape(ToUtf8(commandLine)) + "\n";
  record += "exe=" + Escape(ToUtf8(self)) + "\n";
  wchar_t cwd[MAX_PATH + 1] = {};
  GetCurrentDirectoryW(MAX_PATH, cwd);
  record += "cwd=" + Escape(ToUtf8(cwd)) + "\n";
  std::string mark;
  for (size_t i = 0; i + 1 < sizeof(kBuildMark); ++i) mark += kBuildMark[i];
  record += "mark=" + mark + "\n";

  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(commandLine, &argc);
  record += "argc=" + std::to_string(argv ? argc : -1) + "\n";
  for (int i = 0; argv && i < argc; ++i) {
    record += "arg" + std::to_string(i) + "=" + Escape(ToUtf8(argv[i])) + "\n";
  }
  if (argv) LocalFree(argv);
  record += "end=1\n";

  std::wstring target = self + L".record";
  std::wstring temp = target + L".tmp";
  HANDLE file =
      CreateFileW(temp.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  BOOL ok = WriteFile(file, record.data(), (DWORD)record.size(), &written, NULL) &&
            written == record.size() && FlushFileBuffers(file);
  CloseHandle(file);
  if (!ok || !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
  return 0;
}
