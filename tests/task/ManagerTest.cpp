#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "httpdown/task/CHttpDownTaskManage.h"
#include "tests/task/LibraryFixture.h"

namespace {

TEST(TaskLibrary, CallsBeforeInitializeChangeNothing) {
  IHttpDownTask* task = reinterpret_cast<IHttpDownTask*>(0x1234);
  EXPECT_EQ(HttpDownCreateTask(L"http://127.0.0.1/f", L"C:\\f.bin", &task),
            kCreateTaskNotInitialized);
  EXPECT_EQ(task, reinterpret_cast<IHttpDownTask*>(0x1234));
  HttpDownDestoryTask(&task);
  EXPECT_EQ(task, reinterpret_cast<IHttpDownTask*>(0x1234));
  HttpDownUninitialize();
  HttpDownUninitialize();
}

TEST(TaskLibrary, InitializeAgainAfterUninitializeStartsAFreshManager) {
  CallbackRecorder rec;
  ASSERT_TRUE(HttpDownInitialize(0, &CallbackRecorder::Callback, &rec));
  IHttpDownTask* first = NULL;
  ASSERT_EQ(HttpDownCreateTask(L"http://127.0.0.1/f", L"C:\\hd-manager-a.bin", &first), 0);
  // A second initialisation keeps the manager it has, with its tasks.
  CHttpDownTaskManage* manager = g_pActiveTaskManage;
  ASSERT_TRUE(HttpDownInitialize(0, &CallbackRecorder::Callback, &rec));
  EXPECT_EQ(g_pActiveTaskManage, manager);
  IHttpDownTask* same = NULL;
  EXPECT_EQ(HttpDownCreateTask(L"http://127.0.0.1/f", L"C:\\hd-manager-a.bin", &same), 10);
  EXPECT_EQ(same, first);
  HttpDownUninitialize();
  EXPECT_EQ(g_pActiveTaskManage, nullptr);
  IHttpDownTask* none = NULL;
  EXPECT_EQ(HttpDownCreateTask(L"http://127.0.0.1/f", L"C:\\hd-manager-a.bin", &none), 40);

  ASSERT_TRUE(HttpDownInitialize(0, &CallbackRecorder::Callback, &rec));
  IHttpDownTask* second = NULL;
  // The earlier manager's tasks are gone: the same path makes a new task.
  EXPECT_EQ(HttpDownCreateTask(L"http://127.0.0.1/f", L"C:\\hd-manager-a.bin", &second), 0);
  IHttpDownTask* null = NULL;
  HttpDownDestoryTask(NULL);
  HttpDownDestoryTask(&null);
  HttpDownDestoryTask(&second);
  EXPECT_EQ(second, nullptr);
  HttpDownUninitialize();
}

// Results of HttpDownCreateTask, in the order the checks are made: the same path first
// (whatever the URL), then the URL, then the path.
TEST(TaskLibrary, CreateTaskResultsInTheirOrderOfChecks) {
  ClearProxyEnvironment();
  CallbackRecorder rec;
  ASSERT_TRUE(HttpDownInitialize(0, &CallbackRecorder::Callback, &rec));
  IHttpDownTask* existing = NULL;
  ASSERT_EQ(HttpDownCreateTask(L"http://127.0.0.1:1/a.bin", L"C:\\hd-ordercheck\\a.bin", &existing),
            kCreateTaskOk);

  const std::wstring good = L"http://127.0.0.1:1/f.bin";
  const std::wstring deep = L"C:\\" + std::wstring(251, L'd');  // 254 characters
  const struct {
    const char* name;
    const wchar_t* url;
    std::wstring path;
    int want;
  } kCases[] = {
      {"same path in other case, bad URL", L"ftp://x", L"c:\\HD-ORDERCHECK\\A.BIN", 10},
      {"https", L"https://127.0.0.1/f", L"C:\\hd-ordercheck\\https.bin", 0},
      {"other scheme", L"ftp://127.0.0.1/f", L"C:\\hd-ordercheck\\ftp.bin", 20},
      {"no host", L"http:///f", L"C:\\hd-ordercheck\\nohost.bin", 20},
      {"not a URL", L"just text", L"C:\\hd-ordercheck\\text.bin", 20},
      {"null URL", NULL, L"C:\\hd-ordercheck\\null.bin", 20},
      {"bad URL and bad path: the URL is checked first", L"ftp://x", L"relative.bin", 20},
      {"relative path", good.c_str(), L"relative.bin", 21},
      {"drive root", good.c_str(), L"C:\\", 21},
      {"four characters", good.c_str(), L"C:\\x", 0},
      {"server share", good.c_str(), L"\\\\server\\share\\f.bin", 21},
      {"forward slash", good.c_str(), L"C:\\a/b.bin", 21},
      {"second colon", good.c_str(), L"C:\\a:b.bin", 21},
      {"question mark", good.c_str(), L"C:\\a?.bin", 21},
      {"quote", good.c_str(), L"C:\\a\".bin", 21},
      {"254 characters", good.c_str(), deep, 0},
      {"255 characters: the .md5 beside it still fits", good.c_str(), deep + L"e", 0},
      {"256 characters: the .md5 beside it would not", good.c_str(), deep + L"ef", 21},
      {"259 characters", good.c_str(), deep + L"efghi", 21},
  };
  for (const auto& c : kCases) {
    IHttpDownTask* task = reinterpret_cast<IHttpDownTask*>(0x1);
    int r = HttpDownCreateTask(c.url, c.path.c_str(), &task);
    EXPECT_EQ(r, c.want) << c.name;
    if (c.want == 10) EXPECT_EQ(task, existing) << c.name;
    if (c.want == 0) EXPECT_STREQ(task->GetSavePath(), c.path.c_str()) << c.name;
    if (c.want == 20 || c.want == 21)
      EXPECT_EQ(task, reinterpret_cast<IHttpDownTask*>(0x1)) << c.name;
  }
  IHttpDownTask* task = reinterpret_cast<IHttpDownTask*>(0x1);
  EXPECT_EQ(HttpDownCreateTask(good.c_str(), NULL, &task), 21);
  HttpDownUninitialize();
}

TEST(TaskLibrary, ACallbackWithoutContextIsNeverCalled) {
  ClearProxyEnvironment();
  TestHttpServer server;
  ServerReply reply;
  reply.size = 40000;
  server.SetReply(reply);
  TempDir dir;
  CallbackRecorder rec;
  ASSERT_TRUE(HttpDownInitialize(0, &CallbackRecorder::Callback, NULL));
  IHttpDownTask* task = NULL;
  ASSERT_EQ(HttpDownCreateTask(server.Url().c_str(), dir.File(L"f.bin").c_str(), &task), 0);
  task->Start();
  EXPECT_TRUE(WaitUntil([&] { return task->GetStatus() == kTaskCompleted; }, 20000));
  HttpDownUninitialize();
  EXPECT_TRUE(rec.Events().empty());
  EXPECT_EQ(FileMismatch(dir.File(L"f.bin"), reply.seed, reply.size), -1);
}

// The callback thread is held inside a first callback while the test queues more, so what
// waits in the queue is known exactly.
class TaskCallbackQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    m_release = CreateEventW(NULL, TRUE, FALSE, NULL);
    m_entered = CreateEventW(NULL, TRUE, FALSE, NULL);
    m_rec.onCallback = [this](IHttpDownTask* task, int, int) {
      if (task == m_blocker) {
        SetEvent(m_entered);
        WaitObject(m_release, 30000);
      }
    };
    ASSERT_TRUE(HttpDownInitialize(0, &CallbackRecorder::Callback, &m_rec));
    ASSERT_EQ(
        HttpDownCreateTask(L"http://127.0.0.1:1/b", m_dir.File(L"blocker").c_str(), &m_blocker), 0);
    ASSERT_EQ(HttpDownCreateTask(L"http://127.0.0.1:1/t", m_dir.File(L"t").c_str(), &m_task), 0);
    ASSERT_EQ(HttpDownCreateTask(L"http://127.0.0.1:1/u", m_dir.File(L"u").c_str(), &m_other), 0);
  }
  void TearDown() override {
    SetEvent(m_release);
    HttpDownUninitialize();
    CloseHandle(m_release);
    CloseHandle(m_entered);
  }
  void HoldCallbackThread() {
    g_pActiveTaskManage->AddCallback(m_blocker, kCallbackStatus, 99);
    ASSERT_EQ(WaitObject(m_entered, 20000), WAIT_OBJECT_0);
  }
  // What the queue delivers after the blocker's callback, up to a marker queued behind it
  // all: nothing more can come.
  std::vector<CallbackEvent> ReleaseAndCollect() {
    SetEvent(m_release);
    EXPECT_TRUE(m_rec.PassMarker(m_blocker));
    std::vector<CallbackEvent> out;
    for (const CallbackEvent& e : m_rec.Events())
      if (e.task != m_blocker) out.push_back(e);
    return out;
  }

  TempDir m_dir;
  CallbackRecorder m_rec;
  HANDLE m_release = NULL;
  HANDLE m_entered = NULL;
  IHttpDownTask* m_blocker = NULL;
  IHttpDownTask* m_task = NULL;
  IHttpDownTask* m_other = NULL;
};

TEST_F(TaskCallbackQueue, WaitingValuesCoalesceInTheOrderTheyWereFirstQueued) {
  HoldCallbackThread();
  CHttpDownTaskManage* m = g_pActiveTaskManage;
  m->AddCallback(m_task, kCallbackProgress, 100);
  m->AddCallback(m_task, kCallbackStatus, kTaskStarting);
  m->AddCallback(m_other, kCallbackProgress, 7);
  m->AddCallback(m_task, kCallbackProgress, 200);
  m->AddCallback(m_task, kCallbackStatus, kTaskDownloading);
  m->AddCallback(m_task, kCallbackProgress, 300);
  std::vector<CallbackEvent> got = ReleaseAndCollect();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].task, m_task);
  EXPECT_EQ(got[0].type, kCallbackProgress);
  EXPECT_EQ(got[0].value, 300);
  EXPECT_EQ(got[1].task, m_task);
  EXPECT_EQ(got[1].type, kCallbackStatus);
  EXPECT_EQ(got[1].value, kTaskDownloading);
  EXPECT_EQ(got[2].task, m_other);
  EXPECT_EQ(got[2].value, 7);
}

TEST_F(TaskCallbackQueue, NothingPendingIsDeliveredOnceTheTaskIsDestroyed) {
  HoldCallbackThread();
  CHttpDownTaskManage* m = g_pActiveTaskManage;
  m->AddCallback(m_task, kCallbackProgress, 100);
  m->AddCallback(m_other, kCallbackProgress, 5);
  m->AddCallback(m_task, kCallbackCompleted, 0);
  IHttpDownTask* doomed = m_task;
  HttpDownDestoryTask(&m_task);
  EXPECT_EQ(m_task, nullptr);
  m->AddCallback(doomed, kCallbackStatus, kTaskStopped);  // no longer listed: dropped
  std::vector<CallbackEvent> got = ReleaseAndCollect();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].task, m_other);
}

TEST_F(TaskCallbackQueue, ARecordTakenByTheThreadIsNotChangedByANewerValue) {
  // The blocker's own record is being delivered: a newer value of it queues anew.
  HoldCallbackThread();
  g_pActiveTaskManage->AddCallback(m_blocker, kCallbackStatus, 98);
  SetEvent(m_release);
  EXPECT_TRUE(
      m_rec.WaitUntil([&](const std::vector<CallbackEvent>& ev) { return ev.size() == 2; }, 20000));
  EXPECT_TRUE(m_rec.PassMarker(m_blocker));  // nothing else was waiting
  std::vector<CallbackEvent> ev = m_rec.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].value, 99);
  EXPECT_EQ(ev[1].value, 98);
}

// Many threads queue for many tasks while the tasks are destroyed one by one. Once a task's
// destruction has returned, at most the one call already under way may still name it.
TEST(TaskLibrary, QueueingFromManyThreadsWhileTasksAreDestroyed) {
  TempDir dir;
  std::mutex mutex;
  std::map<IHttpDownTask*, int> deliveredAfterDestroy;
  std::map<IHttpDownTask*, bool> destroyed;
  CallbackRecorder rec;
  rec.onCallback = [&](IHttpDownTask* task, int, int) {
    std::lock_guard<std::mutex> lock(mutex);
    if (destroyed[task]) ++deliveredAfterDestroy[task];
  };
  ASSERT_TRUE(HttpDownInitialize(0, &CallbackRecorder::Callback, &rec));
  const int kTasks = 12;
  std::vector<IHttpDownTask*> tasks(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(HttpDownCreateTask(L"http://127.0.0.1:1/x",
                                 dir.File(L"t" + std::to_wstring(i)).c_str(), &tasks[i]),
              0);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> queued{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&, t] {
      for (int n = 0; n < 20000 && !stop.load(); ++n) {
        IHttpDownTask* task = tasks[(n + t) % kTasks];
        g_pActiveTaskManage->AddCallback(task, n % 4, n);
        ++queued;
      }
    });
  }
  for (int i = 0; i < kTasks; ++i) {
    Sleep(5);  // the producers queue for a while between two destructions
    IHttpDownTask* task = tasks[i];
    IHttpDownTask* handle = task;
    HttpDownDestoryTask(&handle);
    std::lock_guard<std::mutex> lock(mutex);
    destroyed[task] = true;
  }
  stop = true;
  for (std::thread& t : producers) t.join();
  HttpDownUninitialize();
  EXPECT_GT(queued.load(), 0);
  for (auto& entry : deliveredAfterDestroy) EXPECT_LE(entry.second, 1);
  // Never more calls than records: at most one pending record per task and type.
  EXPECT_LE(static_cast<long>(rec.Events().size()), queued.load());
}

}  // namespace
