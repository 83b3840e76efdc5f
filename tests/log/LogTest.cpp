#include "httpdown/log/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

// Each test gets its own folder and a log that is closed again whatever happens.
class LogFixture : public ::testing::Test {
 protected:
  void TearDown() override { LogDeInit(); }
  std::wstring LogPath() const { return m_dir.File(L"HttpDownloader.log"); }
  std::string Contents() const { return ReadFileBytes(LogPath()); }

  // Text of each line after its prefix "...]: [LEVEL] ".
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    std::string all = Contents();
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find("\r\n", pos);
      std::string line = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      size_t mark = line.find("]: [");
      size_t close = mark == std::string::npos ? mark : line.find("] ", mark + 4);
      out.push_back(close == std::string::npos ? line : line.substr(close + 2));
      if (end == std::string::npos) break;
      pos = end + 2;
    }
    return out;
  }

  TempDir m_dir;
};

TEST(LogPrefix, MatchesLineFormat) {
  struct Case {
    WORD h, m, s, ms;
    DWORD tid;
    LogLevel level;
    const char* want;
  } cases[] = {
      {10, 5, 3, 7, 1234, LOG_WARN, "10:05:03.07 [1234]: [WARN] "},
      {0, 0, 0, 45, 1, LOG_TRACE, "00:00:00.45 [1]: [TRACE] "},
      {23, 59, 59, 450, 99999, LOG_ERROR, "23:59:59.450 [99999]: [ERROR] "},
      {9, 1, 2, 0, 7, LOG_INFO, "09:01:02.00 [7]: [INFO] "},
      {9, 1, 2, 100, 7, LOG_DEBUG, "09:01:02.100 [7]: [DEBUG] "},
  };
  for (const Case& c : cases) {
    SYSTEMTIME t = {};
    t.wHour = c.h;
    t.wMinute = c.m;
    t.wSecond = c.s;
    t.wMilliseconds = c.ms;
    char out[256];
    LogFormatPrefix(out, sizeof(out), t, c.tid, c.level);
    EXPECT_STREQ(out, c.want);
  }
}

TEST_F(LogFixture, FirstStartCreatesEmptyLogWithoutBackups) {
  ASSERT_EQ(LogInit(3, LogPath().c_str()), 0);
  EXPECT_TRUE(FileExists(LogPath()));
  EXPECT_FALSE(FileExists(LogPath() + L".bak1"));
  LogDeInit();
  EXPECT_EQ(Contents(), "");  // threshold 3 drops both banners
}

TEST_F(LogFixture, SevenStartsKeepFiveBackupsAndDropTheOldest) {
  for (int run = 1; run <= 7; ++run) {
    ASSERT_EQ(LogInit(3, LogPath().c_str()), 0);
    LogA(LOG_WARN, "run %d", run);
    LogDeInit();
  }
  auto firstBody = [](const std::string& all) {
    size_t p = all.find("[WARN] ");
    return p == std::string::npos ? std::string() : all.substr(p + 7, all.find("\r\n") - p - 7);
  };
  EXPECT_EQ(firstBody(Contents()), "run 7");
  for (int n = 1; n <= 5; ++n) {
    std::wstring bak = LogPath() + L".bak" + std::to_wstring(n);
    EXPECT_EQ(firstBody(ReadFileBytes(bak)), "run " + std::to_string(7 - n)) << n;
  }
  EXPECT_FALSE(FileExists(LogPath() + L".bak6"));
}

TEST_F(LogFixture, LogHeldWithoutDeleteSharingIsCopiedAndAppended) {
  WriteFileBytes(LogPath(), "old line\r\n");
  HANDLE holder = CreateFileW(LogPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ASSERT_EQ(LogInit(3, LogPath().c_str()), 0);
  LogA(LOG_WARN, "new line");
  LogDeInit();
  CloseHandle(holder);
  EXPECT_EQ(ReadFileBytes(LogPath() + L".bak1"), "old line\r\n");
  std::string now = Contents();
  EXPECT_EQ(now.rfind("old line\r\n", 0), 0u) << now;
  EXPECT_NE(now.find("[WARN] new line\r\n"), std::string::npos) << now;
}

TEST_F(LogFixture, SecondInitChangesNothing) {
  ASSERT_EQ(LogInit(3, LogPath().c_str()), 0);
  std::wstring other = m_dir.File(L"other.log");
  EXPECT_EQ(LogInit(0, other.c_str()), -1);
  LogA(LOG_INFO, "below the first threshold");
  LogA(LOG_WARN, "kept");
  LogDeInit();
  EXPECT_FALSE(FileExists(other));
  EXPECT_EQ(Bodies(), std::vector<std::string>({"kept"}));
}

TEST_F(LogFixture, UnopenableFileFailsAndLaterWritesAreNoOps) {
  std::wstring bad = m_dir.File(L"no-such-folder\\x.log");
  EXPECT_EQ(LogInit(3, bad.c_str()), -1);
  LogA(LOG_ERROR, "dropped");
  LogDeInit();
  EXPECT_EQ(LogInit(3, LogPath().c_str()), 0);  // the failed open left nothing behind
}

TEST_F(LogFixture, OverlongPathIsRefused) {
  std::wstring path = m_dir.Path() + L"\\" + std::wstring(300, L'a');
  EXPECT_EQ(LogInit(3, path.c_str()), -1);
}

struct CutCase {
  size_t length;
  size_t keptChars;
  const char* ending;
};
const CutCase kCuts[] = {
    {4093, 4093, "\r\n"}, {4094, 4094, "\r"}, {4095, 4095, ""}, {5000, 4095, ""}, {0, 0, "\r\n"},
};

TEST_F(LogFixture, LongMessagesAreCutAtTheLineLimit) {
  for (int wide = 0; wide <= 1; ++wide) {
    for (const CutCase& c : kCuts) {
      SCOPED_TRACE(std::string(wide ? "LogW " : "LogA ") + std::to_string(c.length));
      TempDir dir;
      std::wstring path = dir.File(L"cut.log");
      ASSERT_EQ(LogInit(3, path.c_str()), 0);
      if (wide) {
        LogW(LOG_WARN, std::wstring(c.length, L'x').c_str());
      } else {
        LogA(LOG_WARN, "%s", std::string(c.length, 'x').c_str());
      }
      LogDeInit();
      std::string all = ReadFileBytes(path);
      size_t p = all.find("[WARN] ");
      ASSERT_NE(p, std::string::npos);
      EXPECT_EQ(all.substr(p + 7), std::string(c.keptChars, 'x') + c.ending);
    }
  }
}

TEST_F(LogFixture, ThresholdDropsLowerLevelsAndInvalidOnes) {
  ASSERT_EQ(LogInit(3, LogPath().c_str()), 0);
  for (int level = -1; level <= 5; ++level) {
    LogA(level, "a%d", level);
    LogW(level, L"w%d", level);
    LogTextA(level, "t");
  }
  LogDeInit();
  EXPECT_EQ(Bodies(), std::vector<std::string>({"a3", "w3", "t", "a4", "w4", "t"}));
}

TEST_F(LogFixture, BannersAppearAtDebugThreshold) {
  ASSERT_EQ(LogInit(1, LogPath().c_str()), 0);
  LogDeInit();
  std::vector<std::string> lines = Bodies();
  ASSERT_EQ(lines.size(), 2u);
  const std::string eq(29, '=');
  EXPECT_EQ(lines[0].rfind(eq + " Log Init (", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(eq + " Log DeInit (", 0), 0u) << lines[1];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 31), ") " + eq);
  EXPECT_NE(lines[0].find(", TickCount="), std::string::npos);
}

TEST_F(LogFixture, InvalidLevelIsDroppedEvenAtLowestThreshold) {
  ASSERT_EQ(LogInit(-100, LogPath().c_str()), 0);
  LogA(5, "five");
  LogA(1000, "huge");
  LogA(-1, "negative");
  LogDeInit();
  for (const std::string& line : Bodies()) {
    EXPECT_TRUE(line.find("five") == std::string::npos && line.find("huge") == std::string::npos &&
                line.find("negative") == std::string::npos)
        << line;
  }
}

TEST_F(LogFixture, FormatsFollowTheWindowsRuntime) {
  ASSERT_EQ(LogInit(3, LogPath().c_str()), 0);
  LogW(LOG_WARN, L"[%s] [%ls] [%S]", L"wide", L"wide-l", "narrow");
  LogA(LOG_WARN, "[%s] [%ls]", "narrow", L"wide-l");
  LogA(LOG_WARN, "%I64u %I64d %u", 18446744073709551615ULL, -5LL, 7u);
  LogW(LOG_WARN, L"%I64u|%d", 1099511627776ULL, 3);
  LogDeInit();
  EXPECT_EQ(Bodies(), std::vector<std::string>({"[wide] [wide-l] [narrow]", "[narrow] [wide-l]",
                                                "18446744073709551615 -5 7", "1099511627776|3"}));
}

TEST_F(LogFixture, FinishedTextIsWrittenAsItIs) {
  ASSERT_EQ(LogInit(3, LogPath().c_str()), 0);
  LogTextW(LOG_WARN, L"GET /a%20b%s%n%d HTTP");
  LogTextA(LOG_ERROR, "100% %s %n");
  LogDeInit();
  EXPECT_EQ(Bodies(), std::vector<std::string>({"GET /a%20b%s%n%d HTTP", "100% %s %n"}));
}

TEST_F(LogFixture, WideTextIsConvertedToTheAnsiCodePage) {
  ASSERT_EQ(LogInit(3, LogPath().c_str()), 0);
  LogW(LOG_WARN, L"caf\u00e9");
  LogDeInit();
  std::string want;
  char conv[16] = {0};
  WideCharToMultiByte(CP_ACP, 0, L"caf\u00e9", -1, conv, sizeof(conv), NULL, NULL);
  EXPECT_EQ(Bodies(), std::vector<std::string>({conv}));
}

TEST_F(LogFixture, EveryCallKeepsTheLastError) {
  ASSERT_EQ(LogInit(3, LogPath().c_str()), 0);
  auto check = [](const char* what, auto call) {
    SetLastError(12029);
    call();
    EXPECT_EQ(GetLastError(), 12029u) << what;
  };
  check("LogW", [] { LogW(LOG_ERROR, L"x %d", 1); });
  check("LogA", [] { LogA(LOG_ERROR, "x %d", 1); });
  check("LogW dropped", [] { LogW(LOG_INFO, L"x"); });
  check("LogTextW", [] { LogTextW(LOG_ERROR, L"x"); });
  check("LogTextA", [] { LogTextA(LOG_ERROR, "x"); });
  check("LogWriteWide", [] { LogWriteWide(LOG_ERROR, L"x\r\n"); });
  check("LogWriteLine", [] { LogWriteLine(LOG_ERROR, "x\r\n"); });
  check("LogDeInit", [] { LogDeInit(); });
  check("LogInit", [this] { LogInit(3, LogPath().c_str()); });
  check("LogInit again", [this] { LogInit(3, LogPath().c_str()); });
}

TEST_F(LogFixture, ConcurrentWritersLeaveWholeLines) {
  ASSERT_EQ(LogInit(3, LogPath().c_str()), 0);
  const int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string pad(200 + t * 10, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LogA(LOG_WARN, "T%d L%d %s", t, i, pad.c_str());
    });
  }
  for (auto& th : threads) th.join();
  LogDeInit();
  std::vector<std::string> lines = Bodies();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "T%d L%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
    EXPECT_EQ(line, "T" + std::to_string(t) + " L" + std::to_string(i) + " " +
                        std::string(200 + t * 10, static_cast<char>('a' + t)));
  }
}

TEST(LogFileName, KeepsThePartAfterTheLastBackslash) {
  struct Case {
    const wchar_t* in;
    const wchar_t* want;
  } cases[] = {
      {L"C:\\src\\store\\IdxFile.cpp", L"IdxFile.cpp"},
      {L"IdxFile.cpp", L"IdxFile.cpp"},
      {L"C:\\dir\\", L""},
      {L"", L""},
      {L"a/b\\c", L"c"},
  };
  for (const Case& c : cases) {
    std::wstring path = c.in;
    std::wstring got = GetFileNameFromPath(path);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(path, c.want) << "the caller's string is replaced too";
  }
}

}  // namespace
