// Stop in every phase of a download: it returns within the time-outs, the task is stopped
// (never failed), and the next run completes the file byte for byte.
#include <atomic>

#include "httpdown/store/IdxFile.h"
#include "tests/engine/EngineTestUtil.h"

namespace {

const uint64_t kSize = 3 << 20;  // three download threads
const uint32_t kSeed = 5;
const DWORD kTimeoutMs = 3000;
const DWORD kHeadRetries = 10;

enum class Phase {
  BeforeFirstPass,
  HeadRetries,
  StalledHead,
  IndexOpens,
  ThreadsStart,
  Monitoring,
  StalledGet,
  BlockRetryWait,
  Finish,
  Suspended,
  PassRetryDelay,
  PassRerun,
};

struct StopCase {
  const char* name;
  Phase phase;
};
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

const StopCase kPhases[] = {
    {"BeforeTheFirstPass", Phase::BeforeFirstPass},
    {"DuringTheHeadRetries", Phase::HeadRetries},
    {"DuringAStalledHead", Phase::StalledHead},
    {"WhileTheIndexOpens", Phase::IndexOpens},
    {"WhileTheThreadsStart", Phase::ThreadsStart},
    {"WhileMonitoring", Phase::Monitoring},
    {"DuringAStalledGet", Phase::StalledGet},
    {"DuringABlocksRetryWait", Phase::BlockRetryWait},
    {"DuringTheFinish", Phase::Finish},
    {"WhileSuspended", Phase::Suspended},
    {"DuringTheWaitBeforeAPassIsRunAgain", Phase::PassRetryDelay},
    {"WhileAPassIsRunAgain", Phase::PassRerun},
};

class E2eStopPhases : public E2eTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  void TearDown() override {
    m_server.SetReplyFunction(nullptr);
    E2eTest::TearDown();
  }

  ServerReply ReplyFor(Phase phase, const RequestRecord& r) {
    ServerReply x;
    x.size = kSize;
    x.seed = kSeed;
    if (!m_faulty.load()) return x;
    const bool get = r.method == "GET";
    switch (phase) {
      case Phase::HeadRetries:
        if (!get) x.status = 500;
        break;
      case Phase::StalledHead:
        if (!get) x.fault = ServerReply::Fault::StallBeforeHeaders;
        break;
      case Phase::IndexOpens:
        if (!get) m_headAnswered = true;
        x.bytesPerSecond = 256 * 1024;
        break;
      case Phase::BlockRetryWait:
        // The first section fails; the others crawl, so the pass is never all failing.
        if (get && r.range.rfind("bytes=0-", 0) == 0) {
          x.status = 500;
          const DWORD now = GetTickCount();
          if (m_failedGets++ > 0)
            m_shortestRetryGapMs =
                std::min(m_shortestRetryGapMs.load(), now - m_lastFailTick.load());
          m_lastFailTick = now;
        } else {
          x.bytesPerSecond = 64 * 1024;
        }
        break;
      case Phase::StalledGet:
        // Every GET sends part of its body and then goes silent.
        if (get) {
          x.fault = ServerReply::Fault::StallInBody;
          x.faultAfter = 100000;
        }
        break;
      case Phase::PassRetryDelay:
      case Phase::PassRerun:
        if (get) x.status = 500;
        break;
      default:
        x.bytesPerSecond = 512 * 1024;
        break;
    }
    return x;
  }

  std::atomic<bool> m_faulty{true};
  std::atomic<bool> m_headAnswered{false};
  std::atomic<int> m_failedGets{0};
  std::atomic<DWORD> m_lastFailTick{0};
  std::atomic<DWORD> m_shortestRetryGapMs{INFINITE};  // between two failures of one block
};

// Spins without sleeping, so a short window is not missed; bounded (scaled) like every wait.
bool SpinUntil(const std::function<bool()>& pred, DWORD ms) {
  const DWORD bound = Scaled(ms);
  const DWORD start = GetTickCount();
  while (!pred()) {
    if (GetTickCount() - start >= bound) return false;
    SwitchToThread();
  }
  return true;
}

TEST_P(E2eStopPhases, StopsCleanlyAndTheNextRunCompletes) {
  const Phase phase = GetParam().phase;
  m_server.SetReplyFunction([this, phase](const RequestRecord& r) { return ReplyFor(phase, r); });
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->SetTimeout(kTimeoutMs, kTimeoutMs, kTimeoutMs);
  task->SetRetry(phase == Phase::HeadRetries ? kHeadRetries : 2,
                 phase == Phase::PassRerun ? 300 : 3000);
  task->Start();

  switch (phase) {
    case Phase::BeforeFirstPass:
      break;
    case Phase::HeadRetries:
      // Both requests of the first try have failed: the wait before the next has begun (or
      // is about to).
      ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("HEAD") >= 2; }, 20000));
      break;
    case Phase::StalledHead:
      // The server holds the HEAD's answer from here on.
      ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("HEAD") >= 1; }, 10000));
      break;
    case Phase::IndexOpens:
      ASSERT_TRUE(SpinUntil([&] { return m_headAnswered.load(); }, 10000));
      break;
    case Phase::ThreadsStart:
      ASSERT_TRUE(SpinUntil([&] { return m_server.RequestCount("GET") >= 1; }, 10000));
      break;
    case Phase::Monitoring:
      ASSERT_TRUE(WaitForBytes(task));
      break;
    case Phase::StalledGet:
      // Every GET has sent its part and gone silent.
      ASSERT_TRUE(WaitUntil([&] { return m_server.BodyBytesSent() >= 3 * 100000u; }, 10000));
      break;
    case Phase::BlockRetryWait:
      ASSERT_TRUE(WaitUntil([&] { return m_failedGets.load() >= 1; }, 10000));
      // Shapes the case: the stop lands a second into the failed block's 5 s wait.
      Sleep(1000);
      break;
    case Phase::Finish:
      ASSERT_TRUE(SpinUntil([&] { return m_server.BodyBytesSent() >= kSize; }, 30000));
      break;
    case Phase::Suspended:
      ASSERT_TRUE(WaitForBytes(task));
      task->Suspend();
      ASSERT_TRUE(WaitStatus(task, kTaskSuspended, 10000));
      ASSERT_TRUE(WaitThreadsJoined(task)) << "the suspended pass parks";
      break;
    case Phase::PassRetryDelay:
      // Every GET of the pass failed and it has joined its threads: the 3 s wait before the
      // next pass has begun (or is about to).
      ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("GET") >= 3; }, 10000));
      ASSERT_TRUE(WaitThreadsJoined(task));
      break;
    case Phase::PassRerun:
      ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("HEAD") >= 2; }, 20000))
          << "a pass whose GETs all fail is run again";
      break;
  }

  const DWORD took = TimedStop(task);
  EXPECT_LE(took, StopBoundMs());
  if (phase == Phase::HeadRetries) {
    // Each try is up to two requests.
    EXPECT_LT(m_server.RequestCount("HEAD"), static_cast<int>(2 * kHeadRetries))
        << "the stop cut the retries short";
  }
  if (phase == Phase::BlockRetryWait) {
    EXPECT_GE(m_shortestRetryGapMs.load(), 4500u) << "the failed block waits 5 s before its retry";
  }
  const int requests = m_server.RequestCount();
  ASSERT_TRUE(DrainCallbacks());  // what the stop queued has been delivered
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  const TaskStatus after = task->GetStatus();
  if (phase == Phase::Finish && after == kTaskCompleted) {
    // The last block beat the stop: a completion, reported whole, is as good.
    EXPECT_EQ(m_rec.Count(kCallbackCompleted), 1);
  } else {
    EXPECT_EQ(after, kTaskStopped);
    EXPECT_TRUE(task->IsStopped());
    EXPECT_TRUE(task->CanStart());
    const std::vector<int> status = m_rec.Values(kCallbackStatus);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back(), kTaskStopped) << m_rec.Describe();
    EXPECT_EQ(m_rec.Count(kCallbackCompleted), 0);
  }
  // What the stopped task shows as downloaded is what its index on disk holds.
  if (after == kTaskStopped && FileExists(path + L".idx")) {
    IdxFile query;
    uint64_t onDisk = 0;
    query.Query(path.c_str(), &onDisk);
    EXPECT_EQ(task->GetDownloadedSize(), onDisk);
  }
  // Nothing runs on after the stop: the server sees no new request until the next run,
  // whose HEAD comes first.
  EXPECT_EQ(m_server.RequestCount(), requests);

  m_faulty = false;
  m_rec.Clear();
  if (after != kTaskCompleted) {
    EXPECT_EQ(m_server.RequestCount(), requests);
    task->Start();
    ASSERT_TRUE(WaitEnd(task, 60000)) << m_rec.Describe();
    EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
    EXPECT_EQ(task->GetStatus(), kTaskCompleted);
    const std::vector<RequestRecord> log = m_server.Requests();
    ASSERT_GT(log.size(), static_cast<size_t>(requests));
    EXPECT_EQ(log[requests].method, "HEAD") << "a request of the stopped run came after the stop";
  }
  EXPECT_TRUE(FileHoldsContent(path, kSeed, kSize));
}

INSTANTIATE_TEST_SUITE_P(Engine, E2eStopPhases, ::testing::ValuesIn(kPhases), CaseName());

// Suspend and Resume keep the marked blocks: the resumed pass fetches only what is missing.
TEST_F(E2eTest, SuspendAndResumeFetchOnlyWhatIsMissing) {
  ServerReply reply = PacedReply(kSize, kSeed);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartUntilBytes(reply, path, &task));
  task->Suspend();
  EXPECT_EQ(task->GetStatus(), kTaskSuspended);
  EXPECT_TRUE(task->CanResume());
  EXPECT_EQ(task->GetSpeed(), -1);
  EXPECT_EQ(task->GetRemainTime(), -1);
  ASSERT_TRUE(WaitThreadsJoined(task)) << "the suspended pass parks";
  const int headsBefore = m_server.RequestCount("HEAD");
  const int requests = m_server.RequestCount();
  // The suspension lasts a while, so that a fetch started late in it would show up before
  // the resumed pass's HEAD, which is checked below.
  Sleep(400);
  ASSERT_TRUE(DrainCallbacks());
  EXPECT_EQ(task->GetThreadCount(TRUE), 1u) << "a suspended task starts no thread";
  EXPECT_EQ(m_server.RequestCount(), requests) << "a suspended task fetches nothing";

  reply.bytesPerSecond = 0;
  m_server.SetReply(reply);
  EXPECT_EQ(m_server.RequestCount(), requests) << "a suspended task fetches nothing";
  task->Resume();
  EXPECT_EQ(task->GetStatus(), kTaskDownloading);
  ASSERT_TRUE(WaitEnd(task, 30000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  EXPECT_TRUE(FileHoldsContent(path, kSeed, kSize));
  // The resumed pass asks for the file information again, and no status but 2 shows
  // between Resume and the completion.
  EXPECT_GE(m_server.RequestCount("HEAD"), headsBefore + 1);
  const std::vector<RequestRecord> log = m_server.Requests();
  ASSERT_GT(log.size(), static_cast<size_t>(requests));
  EXPECT_EQ(log[requests].method, "HEAD")
      << "the first request after the suspension is the resumed pass's";
  const std::vector<int> status = m_rec.Values(kCallbackStatus);
  const auto resumed = std::find(status.begin(), status.end(), kTaskSuspended);
  ASSERT_NE(resumed, status.end());
  for (auto it = resumed + 1; it + 1 < status.end(); ++it) EXPECT_EQ(*it, kTaskDownloading);
  // Every section was fetched once: bytes served are the size, up to the sections that
  // were in flight when the suspension cut them (one per thread).
  EXPECT_LE(m_server.BodyBytesSent(), kSize + 3 * 524288);
}

// Destroying a downloading task stops it; nothing of it is delivered afterwards.
TEST_F(E2eTest, DestroyStopsTheTaskAndSilencesIt) {
  ServerReply reply;
  reply.size = kSize;
  reply.bytesPerSecond = 256 * 1024;
  m_server.SetReply(reply);
  IHttpDownTask* task = NewTask(m_server.Url(), m_dir.File(L"setup.bin"));
  ASSERT_NE(task, nullptr);
  IHttpDownTask* kept = task;
  task->Start();
  ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("GET") >= 1; }, 10000));
  HttpDownDestoryTask(&task);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(kept->GetStatus(), kTaskStopped);
  const int requests = m_server.RequestCount();
  const size_t atDestroy = m_rec.Events().size();
  ASSERT_TRUE(DrainCallbacks());
  const size_t delivered = m_rec.Events().size();
  // Only a callback already under way when the destroy returned may still land.
  EXPECT_LE(delivered, atDestroy + 1) << m_rec.Describe();
  ASSERT_TRUE(DrainCallbacks());
  EXPECT_EQ(m_rec.Events().size(), delivered);
  EXPECT_EQ(m_server.RequestCount(), requests);
  for (const CallbackEvent& e : m_rec.Events()) {
    EXPECT_FALSE(e.type == kCallbackStatus && e.value == kTaskStopping) << m_rec.Describe();
    EXPECT_FALSE(e.type == kCallbackStatus && e.value == kTaskStopped) << m_rec.Describe();
  }
}

}  // namespace

namespace {

// Start and Stop in quick turns, each Stop landing somewhere else in the pass: every Stop
// leaves a stopped task, and a last Start completes the file.
TEST_F(E2eTest, StartAndStopInQuickTurns) {
  ServerReply reply;
  reply.size = kSize;
  reply.seed = kSeed;
  reply.bytesPerSecond = 1 << 20;
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  for (int i = 0; i < 15; ++i) {
    task->Start();
    Sleep((i * 37) % 200);  // shapes the case: each stop lands somewhere else in the pass
    EXPECT_LE(TimedStop(task), StopBoundMs()) << i;
    EXPECT_EQ(task->GetStatus(), kTaskStopped) << i;
  }
  ASSERT_TRUE(DrainCallbacks());
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  reply.bytesPerSecond = 0;
  m_server.SetReply(reply);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 30000)) << m_rec.Describe();
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  EXPECT_TRUE(FileHoldsContent(path, kSeed, kSize));
}

// Many tasks started together and destroyed at scattered moments while their callbacks
// flow: no callback names a task once its destroy has returned and the queue has drained,
// and the teardown afterwards is clean.
TEST_F(E2eTest, DestroyingManyRunningTasksWhileCallbacksFlow) {
  ServerReply reply;
  reply.size = 1 << 20;
  reply.bytesPerSecond = 2 << 20;
  m_server.SetReply(reply);
  const int kTasks = 12;
  std::vector<IHttpDownTask*> tasks, kept;
  for (int i = 0; i < kTasks; ++i) {
    IHttpDownTask* t = NewTask(m_server.Url(), m_dir.File(L"t" + std::to_wstring(i) + L".bin"));
    ASSERT_NE(t, nullptr);
    t->Start();
    tasks.push_back(t);
    kept.push_back(t);
  }
  std::vector<size_t> deliveredAtDestroy;
  for (int i = 0; i < kTasks; ++i) {
    Sleep((i * 53) % 120);  // shapes the case: destroys scattered while callbacks flow
    HttpDownDestoryTask(&tasks[i]);
    EXPECT_EQ(tasks[i], nullptr);
    deliveredAtDestroy.push_back(m_rec.Events().size());
  }
  ASSERT_TRUE(DrainCallbacks());
  const size_t delivered = m_rec.Events().size();
  ASSERT_TRUE(DrainCallbacks());
  EXPECT_EQ(m_rec.Events().size(), delivered) << "callbacks after every task was destroyed";
  // Once its destroy has returned, only a callback already under way may still name a task.
  const std::vector<CallbackEvent> events = m_rec.Events();
  for (int i = 0; i < kTasks; ++i) {
    int late = 0;
    for (size_t k = deliveredAtDestroy[i]; k < events.size(); ++k)
      if (events[k].task == kept[i]) ++late;
    EXPECT_LE(late, 1) << "callbacks of task " << i << " after its destroy: " << m_rec.Describe();
  }
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  for (IHttpDownTask* t : kept) EXPECT_TRUE(t->IsStopped() || t->IsCompleted());
}

}  // namespace
