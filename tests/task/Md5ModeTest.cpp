#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpdown/store/Md5File.h"
#include "httpdown/store/WinFileOps.h"
#include "httpdown/task/CHttpDownTask.h"
#include "tests/http/HttpTestUtil.h"
#include "tests/support/DigestFile.h"
#include "tests/task/LibraryFixture.h"
#include "tests/task/TaskTestPeer.h"

namespace {

const char kDigestPath[] = "/file.bin.md5";

// The real files, except that the nth check of a fetched digest file starts a Stop on a
// thread of its own and goes on once the Stop is under way: the Stop lands after the fetch
// and before the verdict.
class StopAtDigestCheck : public WinFileOps {
 public:
  StopAtDigestCheck(IHttpDownTask* task, int nth) : m_task(task), m_left(nth) {}
  ~StopAtDigestCheck() override { Join(); }
  HANDLE Open(const wchar_t* path, DWORD disposition) override {
    const size_t n = wcslen(path);
    if (n > 4 && _wcsicmp(path + n - 4, L".md5") == 0 && --m_left == 0) {
      m_stopper = std::thread([this] { m_task->Stop(); });
      // Stop waits for the main thread, which runs this check: only its flag can be awaited.
      WaitUntil([this] { return CHttpDownTaskTestPeer(m_task).StopFlagUp(); }, 10000);
    }
    return WinFileOps::Open(path, disposition);
  }
  void Join() {
    if (m_stopper.joinable()) m_stopper.join();
  }

 private:
  IHttpDownTask* m_task;
  std::atomic<int> m_left;
  std::thread m_stopper;
};

// A task in MD5 mode against a server that also serves the file's digest file beside it.
class TaskMd5ModeFixture : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    ServerReply r = Reply();
    std::string content(static_cast<size_t>(r.size), '\0');
    TestHttpServer::FillContent(r.seed, 0, &content[0], content.size());
    m_digest = std::make_shared<const std::string>(DigestFileOf(content));
  }

  ServerReply Choose(const RequestRecord& r) override {
    ServerReply reply = LibraryFixture::Choose(r);
    if (r.path == kDigestPath) {
      reply.body = m_digest;
      if (digestReply) digestReply(&reply);
    } else if (fileReply) {
      fileReply(r, &reply);
    }
    return reply;
  }

  IHttpDownTask* NewMd5Task(const std::wstring& name = L"file.bin") {
    IHttpDownTask* task = NewTask(name);
    if (task != NULL) CHttpDownTaskTestPeer(task).SetMd5Mode(TRUE);
    return task;
  }
  // A task of its own for one case of a table, with three attempts and no delay.
  IHttpDownTask* NewMd5TaskFor(const std::wstring& prefix, const char* caseName) {
    IHttpDownTask* task = NewMd5Task(prefix + std::wstring(caseName, caseName + strlen(caseName)));
    if (task != NULL) task->SetRetry(3, 0);
    return task;
  }
  std::wstring DigestFile() { return Path() + L".md5"; }
  // Lines of the log that report an error of the task named name.
  int ErrorStatusLines(const std::wstring& name) {
    const std::string task = "task:" + std::string(name.begin(), name.end());
    int n = 0;
    for (const std::string& line : m_log.Lines())
      n += line.find("_SetErrorStatus(") != std::string::npos &&
           line.find(task) != std::string::npos;
    return n;
  }
  int Requests(const std::string& method, const std::string& path) {
    int n = 0;
    for (const RequestRecord& r : m_server.Requests()) n += r.method == method && r.path == path;
    return n;
  }

  LogCapture m_log;  // before the library: it keeps this log
  std::shared_ptr<const std::string> m_digest;
  // Set before Start; run on the server's threads.
  std::function<void(ServerReply*)> digestReply;
  std::function<void(const RequestRecord&, ServerReply*)> fileReply;
};

TEST_F(TaskMd5ModeFixture, ADownloadFetchesTheDigestFileOnceAndDeleteRemovesIt) {
  IHttpDownTask* task = NewMd5Task();
  task->Start();
  ASSERT_TRUE(WaitStatus(task, kTaskCompleted));
  EXPECT_TRUE(FileIsSource());
  EXPECT_EQ(Requests("HEAD", kDigestPath), 1);
  EXPECT_EQ(Requests("GET", kDigestPath), 1);
  EXPECT_EQ(Requests("HEAD", "/file.bin"), 0) << "the digest file gives the size";
  EXPECT_EQ(ReadFileBytes(DigestFile()), *m_digest);
  EXPECT_EQ(CHttpDownTaskTestPeer(task).Md5WrongCount(), 0);
  EXPECT_TRUE(Errors(task).empty());

  task->DeleteDownloadFiles(FALSE);
  EXPECT_FALSE(FileExists(DigestFile()));
  EXPECT_FALSE(FileExists(Path() + L".idx"));
  EXPECT_TRUE(FileIsSource());
}

// One 512 KiB block comes back spoiled twice: each copy is refused by its digest, never
// marked, and the same range is asked for again until it arrives right.
TEST_F(TaskMd5ModeFixture, ASpoiledBlockIsRefusedAndFetchedAgainUntilItIsRight) {
  const uint64_t kBlock = 524288;
  std::atomic<int> spoiled{0};
  fileReply = [&](const RequestRecord& r, ServerReply* reply) {
    if (r.method == "GET" && r.range.find("bytes=" + std::to_string(kBlock) + "-") == 0 &&
        ++spoiled <= 2)
      reply->flipAt = kBlock + 1000;
  };
  IHttpDownTask* task = NewMd5Task();
  task->Start();
  ASSERT_TRUE(WaitStatus(task, kTaskCompleted));
  EXPECT_TRUE(FileIsSource());
  EXPECT_EQ(spoiled.load(), 3) << "two spoiled answers and the good one";
  EXPECT_EQ(CHttpDownTaskTestPeer(task).Md5WrongCount(), 2);
  EXPECT_TRUE(Errors(task).empty());
}

struct DigestFailureCase {
  const char* name;
  std::function<void(ServerReply*)> reply;
  int error;            // 0: none recorded
  int fetches;          // GETs of the digest file over the three attempts
  int stopAtCheck = 0;  // the check of a fetched digest file during which a Stop lands
};

TEST_F(TaskMd5ModeFixture, ADigestFileThatCannotBeHadEndsWithItsError) {
  const DigestFailureCase cases[] = {
      {"damaged", [](ServerReply* r) { r->flipAt = 20; }, kTaskErrMd5Error, 3},
      {"cut short",
       [](ServerReply* r) {
         r->body = std::make_shared<const std::string>(r->body->substr(0, r->body->size() - 1));
       },
       kTaskErrMd5Error, 3},
      {"404", [](ServerReply* r) { r->status = 404; }, kTaskErrMd5NotFound, 0},
      // A Stop ends the task stopped even when the last attempt fails: no error, none logged.
      {"stopped in the last check", [](ServerReply* r) { r->flipAt = 20; }, 0, 3, 3},
  };
  for (const DigestFailureCase& c : cases) {
    m_server.ClearLog();
    digestReply = c.reply;
    IHttpDownTask* task = NewMd5TaskFor(L"f-", c.name);
    ASSERT_NE(task, nullptr);
    const std::wstring name = task->GetTaskName();
    std::unique_ptr<StopAtDigestCheck> ops;
    if (c.stopAtCheck != 0) {
      ops.reset(new StopAtDigestCheck(task, c.stopAtCheck));
      static_cast<CHttpDownTask*>(task)->SetFileOpsForTests(ops.get());
    }
    task->Start();
    ASSERT_TRUE(WaitStatus(task, c.stopAtCheck != 0 ? kTaskStopped : kTaskError)) << c.name;
    if (ops) {
      ops->Join();
      static_cast<CHttpDownTask*>(task)->SetFileOpsForTests(NULL);  // the task outlives it
    }
    // The error is logged after the status is set: only the thread's end orders the lines.
    ASSERT_TRUE(WaitUntil([&] { return !CHttpDownTaskTestPeer(task).MainThreadRunning(); }, 20000))
        << c.name;
    EXPECT_EQ(task->GetErrorCode(), c.error) << c.name;
    EXPECT_EQ(ErrorStatusLines(name), c.error != 0 ? 1 : 0) << c.name;
    EXPECT_EQ(Requests("GET", kDigestPath), c.fetches) << c.name;
    EXPECT_FALSE(FileExists(Path(name) + L".md5")) << c.name << ": a refused digest is deleted";
    EXPECT_EQ(Requests("GET", "/file.bin"), 0) << c.name;
  }
}

// A digest file already beside the save path is not fetched again: the attempt asks only
// for the digest URL's information. One that is damaged is deleted and fetched anew.
TEST_F(TaskMd5ModeFixture, ADigestFileAlreadyThereIsUsedOrFetchedAnewWhenDamaged) {
  struct Case {
    const char* name;
    bool damaged;
    int fetches;
  } const cases[] = {{"valid", false, 0}, {"damaged", true, 1}};
  for (const Case& c : cases) {
    m_server.ClearLog();
    IHttpDownTask* task = NewMd5TaskFor(L"g-", c.name);
    ASSERT_NE(task, nullptr);
    const std::wstring name = task->GetTaskName();
    std::string beside = *m_digest;
    if (c.damaged) beside[20] ^= 1;
    WriteFileBytes(Path(name) + L".md5", beside);
    task->Start();
    ASSERT_TRUE(WaitStatus(task, kTaskCompleted)) << c.name;
    EXPECT_TRUE(FileIsSource(name)) << c.name;
    EXPECT_GE(Requests("HEAD", kDigestPath), 1) << c.name;
    EXPECT_EQ(Requests("GET", kDigestPath), c.fetches) << c.name;
    EXPECT_EQ(ReadFileBytes(Path(name) + L".md5"), *m_digest) << c.name;
  }
}

}  // namespace
