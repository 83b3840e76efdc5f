#include <gtest/gtest.h>

#include "tests/http/HttpTestUtil.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"
#include "tests/task/TaskTestUtil.h"

namespace {

// A whole file, through nothing but the four library calls and the callbacks.
TEST(TaskDownload, WholeFileArrivesByteIdenticalThroughTheLibraryCalls) {
  ClearProxyEnvironment();
  TestHttpServer server;
  ServerReply reply;
  reply.size = 3 * 1048576 + 12345;
  reply.seed = 7;
  server.SetReply(reply);
  TempDir dir;
  const std::wstring path = dir.File(L"setup.bin");

  CallbackRecorder rec;
  ASSERT_TRUE(HttpDownInitialize(0x01010001, &CallbackRecorder::Callback, &rec));
  IHttpDownTask* task = NULL;
  ASSERT_EQ(HttpDownCreateTask(server.Url().c_str(), path.c_str(), &task), kCreateTaskOk);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetStatus(), kTaskIdle);
  task->SetTimeout(3000, 3000, 3000);
  task->Start();
  ASSERT_TRUE(rec.WaitUntil(
      [](const std::vector<CallbackEvent>& ev) {
        return !ev.empty() && ev.back().type == kCallbackCompleted;
      },
      60000));
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  EXPECT_EQ(task->GetProgress(), 10000);
  EXPECT_EQ(task->GetFileSize(), reply.size);
  EXPECT_EQ(task->GetDownloadedSize(), reply.size);
  EXPECT_EQ(rec.Values(kCallbackStatus),
            (std::vector<int>{kTaskStarting, kTaskDownloading, kTaskCompleted}));
  EXPECT_TRUE(rec.Values(kCallbackError).empty());
  std::vector<int> progress = rec.Values(kCallbackProgress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 10000);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);

  // Completion is reported after the files are closed: the index can go at once.
  task->DeleteDownloadFiles(FALSE);
  EXPECT_FALSE(FileExists(path + L".idx"));
  HttpDownDestoryTask(&task);
  EXPECT_EQ(task, nullptr);
  HttpDownUninitialize();
  EXPECT_EQ(FileMismatch(path, reply.seed, reply.size), -1);
}

}  // namespace
