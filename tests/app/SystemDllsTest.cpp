#include <gtest/gtest.h>

#include <string>

#include "app/SystemDlls.h"

namespace {

// Built beside this test program, like a DLL planted in a downloads folder.
const wchar_t* const kPlanted = L"hd_planted.dll";

std::wstring FolderOf(HMODULE module) {
  wchar_t path[1024] = {0};
  GetModuleFileNameW(module, path, 1024);
  std::wstring s(path);
  return s.substr(0, s.find_last_of(L'\\'));
}

std::wstring SystemFolder() {
  wchar_t path[MAX_PATH] = {0};
  GetSystemDirectoryW(path, MAX_PATH);
  return path;
}

// Shows that the fixture can fail: an ordinary load does take the planted DLL.
TEST(SystemDlls, PlainLoadTakesThePlantedDll) {
  HMODULE planted = LoadLibraryW(kPlanted);
  ASSERT_NE(planted, nullptr);
  EXPECT_NE(GetProcAddress(planted, "PlantedMarker"), nullptr);
  FreeLibrary(planted);
}

TEST(SystemDlls, LoadSystemDllIgnoresThePlantedDll) {
  EXPECT_EQ(LoadSystemDll(kPlanted), nullptr);
  EXPECT_EQ(LoadSystemDllByPath(kPlanted), nullptr);
  EXPECT_EQ(GetModuleHandleW(kPlanted), nullptr);
}

TEST(SystemDlls, LoadSystemDllTakesTheSystemFolder) {
  const wchar_t* const kNames[] = {L"winhttp.dll", L"wintrust.dll", L"version.dll"};
  for (const wchar_t* name : kNames) {
    HMODULE module = LoadSystemDll(name);
    ASSERT_NE(module, nullptr) << name;
    EXPECT_EQ(_wcsicmp(FolderOf(module).c_str(), SystemFolder().c_str()), 0) << name;
    HMODULE byPath = LoadSystemDllByPath(name);
    EXPECT_EQ(byPath, module) << name;
    FreeLibrary(byPath);
  }
}

TEST(SystemDlls, UseSystemDllsOnlyTakesTheProgramFolderOutOfTheSearch) {
  UseSystemDllsOnly();
  EXPECT_EQ(LoadLibraryW(kPlanted), nullptr);
  EXPECT_EQ(GetModuleHandleW(kPlanted), nullptr);
  // System DLLs still load by name.
  HMODULE version = LoadLibraryW(L"version.dll");
  EXPECT_NE(version, nullptr);
  if (version != NULL) FreeLibrary(version);
}

}  // namespace
