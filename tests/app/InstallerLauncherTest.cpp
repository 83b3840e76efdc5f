#include <gtest/gtest.h>

#include "app/InstallerLauncher.h"
#include "app/SystemDlls.h"
#include "httpdown/log/ScopedHandle.h"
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

HMODULE NoDll(const wchar_t*) {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return NULL;
}

// A system DLL that is not wintrust.dll: it has no WinVerifyTrust.
HMODULE DllWithoutTrustCheck(const wchar_t*) {
  return GetModuleHandleW(L"kernel32.dll");
}

struct CheckCase {
  const char* name;
  TrustDllLoader loader;
  bool heldByWriter;  // another handle holds the file open for writing, as a scanner may
  LaunchResult want;
};

// A check that could not run is no verdict on the file: the caller must not take it for a
// refused signature (and delete the file). A missing file stays missing whatever the check.
TEST(InstallerLauncher, TellsACheckThatCouldNotRunFromARefusedSignature) {
  const CheckCase cases[] = {
      {"no wintrust.dll", &NoDll, false, kLaunchCheckFailed},
      {"no WinVerifyTrust in it", &DllWithoutTrustCheck, false, kLaunchCheckFailed},
      {"held open for writing", &LoadSystemDll, true, kLaunchCheckFailed},
      {"refused by the trust check", &LoadSystemDll, false, kLaunchNotVerified},
  };
  TempDir dir;
  wchar_t self[1024] = {0};
  GetModuleFileNameW(NULL, self, 1024);
  std::wstring installer = dir.File(L"installer.exe");
  ASSERT_TRUE(CopyFileW(self, installer.c_str(), FALSE));
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHandle writer;
    if (c.heldByWriter) {
      writer.Reset(CreateFileW(installer.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
      ASSERT_TRUE(writer.IsValid());
    }
    EXPECT_EQ(LaunchVerifiedInstaller(installer, L"a b c d e", c.loader), c.want);
    EXPECT_EQ(LaunchVerifiedInstaller(dir.File(L"missing.exe"), L"", c.loader), kLaunchNotVerified);
  }
}

}  // namespace
