#include <gtest/gtest.h>

#include "app/InstallerLauncher.h"
#include "tests/support/TempDir.h"

namespace {

// What a signed installer looks like is checked by the launch script test (it signs at test
// time); here only files that must never start.
TEST(InstallerLauncher, RefusesWhatIsNotASignedFile) {
  TempDir dir;
  wchar_t self[1024] = {0};
  GetModuleFileNameW(NULL, self, 1024);
  std::wstring unsigned_ = dir.File(L"unsigned.exe");
  ASSERT_TRUE(CopyFileW(self, unsigned_.c_str(), FALSE));
  std::wstring garbage = dir.File(L"garbage.exe");
  WriteFileBytes(garbage, std::string("MZ") + std::string(4096, '\x90'));
  std::wstring empty = dir.File(L"empty.exe");
  WriteFileBytes(empty, "");

  const std::wstring kPaths[] = {
      dir.File(L"missing.exe"), dir.Path(), unsigned_, garbage, empty, L""};
  for (const std::wstring& path : kPaths)
    EXPECT_EQ(LaunchVerifiedInstaller(path, L"a b c d e"), kLaunchNotVerified) << path;
}

}  // namespace
