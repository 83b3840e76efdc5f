#include <gtest/gtest.h>

#include "app/InstallerPath.h"

namespace {

const wchar_t* const kProgram = L"C:\\users\\me\\Downloads\\OrvoSetup.exe";
const wchar_t* const kFolder = L"C:\\users\\me\\Downloads\\";

struct NameCase {
  const wchar_t* link;
  const wchar_t* savedAs;  // NULL: refused
};

TEST(InstallerPath, SaveNameRuleOverLinks) {
  const std::wstring longName = std::wstring(96, L'a') + L".exe";
  const std::wstring tooLong = std::wstring(97, L'a') + L".exe";
  const std::wstring longLink = L"http://h/" + longName, tooLongLink = L"http://h/" + tooLong;
  const NameCase kCases[] = {
      {L"http://dl.example/clients/OrvoInstall_ZYN_20150213.exe", L"OrvoInstall_ZYN_20150213.exe"},
      {L"http://h/setup.EXE", L"setup.EXE"},
      {L"http://h/a-b_c.1.exe", L"a-b_c.1.exe"},
      {L"setup.exe", L"setup.exe"},  // no "/": the whole link
      {L"http://h/CONSOLE.exe", L"CONSOLE.exe"},
      {L"http://h/COM0.exe", L"COM0.exe"},
      {longLink.c_str(), longName.c_str()},
      {tooLongLink.c_str(), NULL},
      {L"..", NULL},
      {L"http://h/..", NULL},
      {L"http://h/a/..", NULL},
      {L"http://h/.", NULL},
      {L"http://h/CON.exe", NULL},
      {L"http://h/con.EXE", NULL},
      {L"http://h/Nul.setup.exe", NULL},
      {L"http://h/AUX.exe", NULL},
      {L"http://h/PRN.exe", NULL},
      {L"http://h/COM1.exe", NULL},
      {L"http://h/lpt9.exe", NULL},
      {L"http://h/x.exe.", NULL},
      {L"http://h/x.exe ", NULL},
      {L"http://h/Log", NULL},
      {L"http://h/setup.msi", NULL},
      {L"http://h/#x.exe", NULL},
      {L"http://h/%2e%2e", NULL},
      {L"http://h/%2e%2e%5cx.exe", NULL},
      {L"http://h/a\\..\\..\\x.exe", NULL},
      {L"http://h/C:x.exe", NULL},
      {L"http://h/x.exe:evil.exe", NULL},
      {L"http://h/x.exe?v=1", NULL},
      {L"http://h/a b.exe", NULL},
      {L"http://h/\u00e9t\u00e9.exe", NULL},
      {L"http://h/", NULL},
      {L"", NULL},
      {L"http://h/OrvoSetup.exe", NULL},
      {L"http://h/orvosetup.EXE", NULL},
  };
  for (const NameCase& c : kCases) {
    std::wstring saved = L"(unchanged)";
    BOOL ok = InstallerSavePathFor(kProgram, c.link, &saved);
    if (c.savedAs == NULL) {
      EXPECT_FALSE(ok) << c.link;
      EXPECT_EQ(saved, L"(unchanged)") << c.link;
    } else {
      EXPECT_TRUE(ok) << c.link;
      EXPECT_EQ(saved, kFolder + std::wstring(c.savedAs)) << c.link;
    }
  }
}

TEST(InstallerPath, ProgramPathWithoutFolderIsRefused) {
  const wchar_t* const kPaths[] = {L"OrvoSetup.exe", L"\\OrvoSetup.exe", L""};
  for (const wchar_t* path : kPaths) {
    std::wstring saved = L"(unchanged)";
    EXPECT_FALSE(InstallerSavePathFor(path, L"http://h/setup.exe", &saved)) << path;
    EXPECT_EQ(saved, L"(unchanged)");
  }
  std::wstring saved;
  EXPECT_TRUE(InstallerSavePathFor(L"C:\\OrvoSetup.exe", L"http://h/setup.exe", &saved));
  EXPECT_EQ(saved, L"C:\\setup.exe");
}

TEST(InstallerPath, RunningProgramSavesBesideItself) {
  wchar_t self[1024] = {0};
  GetModuleFileNameW(NULL, self, 1024);
  std::wstring folder(self);
  folder.resize(folder.find_last_of(L'\\') + 1);
  std::wstring saved;
  ASSERT_TRUE(InstallerSavePath(L"http://h/x/setup.exe", &saved));
  EXPECT_EQ(saved, folder + L"setup.exe");
  std::wstring ownName = std::wstring(self).substr(folder.size());
  EXPECT_FALSE(InstallerSavePath(L"http://h/" + ownName, &saved));
}

TEST(InstallerPath, NameFromUrl) {
  EXPECT_EQ(InstallerNameFromUrl(L"http://h/a/b.exe"), L"b.exe");
  EXPECT_EQ(InstallerNameFromUrl(L"b.exe"), L"b.exe");
  EXPECT_EQ(InstallerNameFromUrl(L"http://h/a/"), L"");
}

}  // namespace
