#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpdown/task/CHttpDownTask.h"
#include "tests/http/HttpTestUtil.h"
#include "tests/support/ErrorTexts.h"
#include "tests/task/TaskTestPeer.h"

namespace {

TEST(TaskSettings, ATaskBeforeCreateAnswersEveryQuery) {
  CHttpDownTask task;
  EXPECT_STREQ(task.GetTaskName(), L"ERROR_TASK");
  EXPECT_EQ(task.GetUrl(), nullptr);
  EXPECT_STREQ(task.GetSavePath(), L"");
  EXPECT_EQ(task.GetStatus(), kTaskIdle);
  EXPECT_EQ(task.GetProgress(), -1);
  EXPECT_EQ(task.GetRemainTime(), -1);
  EXPECT_EQ(task.GetSpeed(), -1);
  EXPECT_EQ(task.GetThreadCount(TRUE), 1u);
  EXPECT_EQ(task.GetThreadCount(FALSE), 5u);
  EXPECT_EQ(task.GetLimitSpeed(), 0xFFFFFFFFu);
  EXPECT_EQ(task.GetErrorCode(), kTaskErrSuccess);
  EXPECT_STREQ(task.GetErrorText(99), L",0,0,0,0,0,-1");
  EXPECT_EQ(task.Reserved43(1, 2), 0);
}

TEST(TaskSettings, MinusOneKeepsATimeoutOrRetryValue) {
  CHttpDownTask task;
  task.SetTimeout(0xFFFFFFFF, 5000, 0xFFFFFFFF);
  DWORD send = 0, receive = 0;
  EXPECT_EQ(task.GetTimeout(&send, &receive), 30000u);
  EXPECT_EQ(send, 5000u);
  EXPECT_EQ(receive, 30000u);
  EXPECT_EQ(task.GetTimeout(NULL, NULL), 30000u);

  task.SetRetry(3, 0xFFFFFFFF);
  DWORD delay = 0;
  EXPECT_EQ(task.GetRetry(&delay), 3u);
  EXPECT_EQ(delay, 5000u);
  task.SetRetry(0xFFFFFFFF, 0);
  EXPECT_EQ(task.GetRetry(&delay), 3u);
  EXPECT_EQ(delay, 0u);
  EXPECT_EQ(task.GetRetry(NULL), 3u);
}

TEST(TaskSettings, ThreadCountOutsideOneToHundredStoresFive) {
  const struct {
    DWORD set;
    DWORD stored;
  } kCases[] = {{0, 5}, {1, 1}, {64, 64}, {100, 100}, {101, 5}, {0xFFFFFFFF, 5}};
  for (const auto& c : kCases) {
    CHttpDownTask task;
    task.SetThreadCount(c.set);
    EXPECT_EQ(task.GetThreadCount(FALSE), c.stored) << c.set;
    EXPECT_EQ(task.GetThreadCount(TRUE), 1u) << c.set;
  }
}

TEST(TaskSettings, SetOptionRefusesBadArgumentsAndReplacesAValue) {
  CHttpDownTask task;
  const wchar_t kUser[] = L"user";
  const struct {
    const char* name;
    int index;
    const void* data;
    DWORD size;
  } kRefused[] = {
      {"index 8", 8, kUser, sizeof(kUser)},
      {"index -1", -1, kUser, sizeof(kUser)},
      {"null data", 0, NULL, sizeof(kUser)},
      {"size 0", 0, kUser, 0},
      {"proxy that is no WINHTTP_PROXY_INFO", 2, kUser, sizeof(kUser)},
  };
  for (const auto& c : kRefused) EXPECT_FALSE(task.SetOption(c.index, c.data, c.size)) << c.name;

  BYTE out[16];
  DWORD size = sizeof(out);
  memset(out, 0xAA, sizeof(out));
  EXPECT_TRUE(task.GetOption(0, out, &size)) << "an empty slot";
  EXPECT_EQ(size, sizeof(out));
  EXPECT_EQ(std::vector<BYTE>(out, out + 16), std::vector<BYTE>(16, 0));

  const BYTE ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(task.SetOption(3, "first value", 12));
  ASSERT_TRUE(task.SetOption(3, ten, sizeof(ten)));
  memset(out, 0xAA, sizeof(out));
  size = sizeof(out);
  EXPECT_TRUE(task.GetOption(3, out, &size));
  EXPECT_EQ(size, 10u);
  std::vector<BYTE> want(ten, ten + 10);
  want.resize(16, 0);
  EXPECT_EQ(std::vector<BYTE>(out, out + 16), want);

  // Too small a buffer: nothing past it is written, and the size says what is needed.
  BYTE small[6];
  memset(small, 0xAA, sizeof(small));
  DWORD smallSize = 4;
  EXPECT_TRUE(task.GetOption(3, small, &smallSize));
  EXPECT_EQ(smallSize, 10u);
  EXPECT_EQ(small[4], 0xAA);
  EXPECT_EQ(small[5], 0xAA);

  EXPECT_FALSE(task.GetOption(8, out, &size));
  EXPECT_FALSE(task.GetOption(0, NULL, &size));
  EXPECT_FALSE(task.GetOption(0, out, NULL));
}

TEST(TaskSettings, ProxySlotKeepsItsOwnCopyOfTheStrings) {
  CHttpDownTask task;
  std::wstring proxy = L"127.0.0.1:3128";
  std::wstring bypass = L"<local>";
  WINHTTP_PROXY_INFO info = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, &proxy[0], &bypass[0]};
  ASSERT_TRUE(task.SetOption(2, &info, sizeof(info)));
  proxy.assign(proxy.size(), L'X');  // the caller reuses its strings
  bypass.assign(bypass.size(), L'X');
  WINHTTP_PROXY_INFO got = {};
  DWORD size = sizeof(got);
  ASSERT_TRUE(task.GetOption(2, &got, &size));
  EXPECT_EQ(size, sizeof(got));
  EXPECT_EQ(got.dwAccessType, static_cast<DWORD>(WINHTTP_ACCESS_TYPE_NAMED_PROXY));
  EXPECT_STREQ(got.lpszProxy, L"127.0.0.1:3128");
  EXPECT_STREQ(got.lpszProxyBypass, L"<local>");
}

TEST(TaskSettings, ProgressIsCutTowardZeroAndOnlyACompletedTaskReportsAll) {
  const struct {
    uint64_t downloaded, size;
    int status;
    int progress;
  } kCases[] = {
      {0, 0, kTaskDownloading, -1},
      {1, 3, kTaskDownloading, 3333},
      {2, 3, kTaskDownloading, 6666},
      {99999, 100000, kTaskDownloading, 9999},
      {3, 3, kTaskDownloading, 9999},
      {5, 3, kTaskStopped, 9999},
      {3, 3, kTaskCompleted, 10000},
      {0x1FFFFFFFFull, 0x200000000ull, kTaskDownloading, 9999},
      {0x100000000ull, 0x200000000ull, kTaskDownloading, 5000},
  };
  for (const auto& c : kCases) {
    CHttpDownTask task;
    CHttpDownTaskTestPeer peer(&task);
    peer.SetCounters(c.downloaded, c.size);
    peer.SetStatus(c.status);
    EXPECT_EQ(task.GetProgress(), c.progress) << c.downloaded << " of " << c.size;
    EXPECT_LE(task.GetDownloadedSize(), task.GetFileSize());
    // Without a pool there is no speed, so no remaining time either.
    EXPECT_EQ(task.GetRemainTime(), -1);
  }
}

TEST(TaskSettings, StatusPredicatesFollowTheStatus) {
  // IsDownloading, IsSuspended, IsStopped, IsCompleted, CanStart, CanStop, IsFinished
  const struct {
    int status;
    const char* want;
  } kCases[] = {
      {kTaskIdle, "0000100"},      {kTaskStarting, "0000010"}, {kTaskDownloading, "1000010"},
      {kTaskSuspended, "0100010"}, {kTaskStopping, "0010000"}, {kTaskStopped, "0010101"},
      {kTaskCompleted, "0001001"}, {kTaskError, "0000101"},
  };
  for (const auto& c : kCases) {
    CHttpDownTask task;
    CHttpDownTaskTestPeer(&task).SetStatus(c.status);
    std::string got;
    for (BOOL b : {task.IsDownloading(), task.IsSuspended(), task.IsStopped(), task.IsCompleted(),
                   task.CanStart(), task.CanStop(), task.IsFinished()})
      got += b ? '1' : '0';
    EXPECT_EQ(got, c.want) << "status " << c.status;
    EXPECT_EQ(task.CanSuspend(), task.IsDownloading());
    EXPECT_EQ(task.CanResume(), task.IsSuspended());
  }
}

TEST(TaskSettings, ErrorTexts) {
  CHttpDownTask task;
  for (const ErrorTextCase& c : kErrorTexts)
    EXPECT_STREQ(task.GetErrorText(c.code), c.text) << c.code;
  EXPECT_STREQ(task.GetErrorText(98), L"");
  CHttpDownTaskTestPeer(&task).SetErrorCode(kTaskErrAccessDenied);
  EXPECT_STREQ(task.GetErrorText(100), L"File access denied");
}

TEST(TaskSettings, DiagnosticsLineIsLoggedAndCutToItsBuffer) {
  LogCapture log;
  CHttpDownTask task;
  CHttpDownTaskTestPeer peer(&task);
  peer.SetServerAddress(L"10.1.2.3");
  peer.SetErrorCode(kTaskErrTimeout);
  EXPECT_STREQ(task.GetErrorText(99), L"10.1.2.3,8,0,0,0,0,-1");
  EXPECT_EQ(log.Count("[ERROR] ERRORINFO:10.1.2.3,8,0,0,0,0,-1"), 1);

  peer.SetServerAddress(std::wstring(100, L'a'));
  const wchar_t* line = task.GetErrorText(99);
  EXPECT_EQ(wcslen(line), 63u);
  EXPECT_EQ(std::wstring(line), std::wstring(63, L'a'));
}

TEST(TaskSettings, MaskedUrlHidesUserInformationOnly) {
  const struct {
    const wchar_t* url;
    const wchar_t* logged;
  } kCases[] = {
      {L"http://host/file.bin", L"http://host/file.bin"},
      {L"http://user:secret@host/file.bin", L"http://***@host/file.bin"},
      {L"https://user@host:8443/a", L"https://***@host:8443/a"},
      {L"http://a:b@c@host/p", L"http://***@host/p"},
      {L"http://host/path@with/at", L"http://host/path@with/at"},
      {L"http://host?q=a@b", L"http://host?q=a@b"},
      {L"http://u:p@host", L"http://***@host"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(CHttpDownTask::_MaskUrl(c.url), std::wstring(c.logged)) << c.url;
}

}  // namespace
