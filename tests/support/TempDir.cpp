/*
 * Gives each test a folder of its own and small whole-file helpers on the Win32 API. The
 * constructor creates the folder and the destructor empties and removes it, ignoring failures, so
 * files still open at that point may stay behind.
 */
#include "tests/support/TempDir.h"

#include <windows.h>

#include <atomic>
#include <vector>

namespace {

// Keeps names apart when one process makes two folders within the same tick.
std::atomic<unsigned> g_counter{0};

void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      // Following these entries would recurse into the same folder or its parent.
      if (name == L"." || name == L"..") continue;
      std::wstring full = dir + L"\\" + name;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(full);
      } else {
        // DeleteFileW refuses read-only files.
        SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(full.c_str());
      }
    } while (FindNextFileW(h, &fd));
    // Closed before RemoveDirectoryW, which an open search handle could hold up.
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

}  // namespace

TempDir::TempDir() {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  for (;;) {
    wchar_t name[64];
    _snwprintf(name, 63, L"hdtest-%lu-%lu-%u", GetCurrentProcessId(), GetTickCount(),
               g_counter.fetch_add(1));
    // _snwprintf adds no terminator when the text fills the buffer.
    name[63] = 0;
    std::wstring path = std::wstring(base) + name;
    // Creation fails for an existing name, so success proves the folder is new.
    if (CreateDirectoryW(path.c_str(), NULL)) {
      m_path = path;
      return;
    }
  }
}

TempDir::~TempDir() {
  RemoveTree(m_path);
}

std::string ReadFileBytes(const std::wstring& path) {
  // Sharing write access lets a file be read while another handle writes it.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return std::string();
  std::string out;
  std::vector<char> buf(65536);
  DWORD n = 0;
  while (ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, NULL) && n > 0)
    out.append(buf.data(), n);
  CloseHandle(h);
  return out;
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, NULL);
  CloseHandle(h);
}

bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
