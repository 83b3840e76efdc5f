#pragma once
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "httpdown/task/CHttpDownTaskManage.h"
#include "httpdown/task/HttpDown.h"
#include "httpdown/task/IHttpDownTask.h"
#include "tests/support/TestWait.h"

// One delivered callback.
struct CallbackEvent {
  IHttpDownTask* task;
  int type;
  int value;
};

// Records every callback the library delivers, in order, and lets a test wait (bounded) for
// one, or for a marker queued behind the others. Thread-safe; onCallback runs on the
// library's callback thread, outside the lock.
class CallbackRecorder {
 public:
  // Callback types from here up are markers; the library's own are 0 to 3.
  static const int kMarkerTypeBase = 0x40000000;

  static int Callback(IHttpDownTask* task, void* context, int type, int value) {
    CallbackRecorder* self = static_cast<CallbackRecorder*>(context);
    if (type >= kMarkerTypeBase) {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_markers.push_back(type);
      self->m_changed.notify_all();
      return 0;
    }
    if (self->onCallback) self->onCallback(task, type, value);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_events.push_back(CallbackEvent{task, type, value});
    self->m_changed.notify_all();
    return 0;
  }

  // Waits until pred holds for the events so far; false after timeoutMs (scaled).
  bool WaitUntil(const std::function<bool(const std::vector<CallbackEvent>&)>& pred,
                 DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(Scaled(timeoutMs)),
                              [&] { return pred(m_events); });
  }
  bool WaitFor(int type, int value, DWORD timeoutMs) {
    return WaitUntil(
        [&](const std::vector<CallbackEvent>& ev) {
          for (const CallbackEvent& e : ev)
            if (e.type == type && e.value == value) return true;
          return false;
        },
        timeoutMs);
  }
  bool WaitForStatus(int status, DWORD timeoutMs) {
    return WaitFor(kCallbackStatus, status, timeoutMs);
  }

  // Queues a marker for task (registered with the library) behind every callback queued so
  // far, and waits (bounded, scaled) for its delivery: the queue is FIFO, so then all that was
  // queued before it has been delivered. Each marker has a type of its own, since the queue
  // folds a newer value of a task and type into the record still waiting. Markers reach
  // neither Events() nor onCallback. Messages sent to this thread are handled meanwhile (a
  // callback may be sending to one of its windows); posted ones stay queued.
  bool PassMarker(IHttpDownTask* task, DWORD timeoutMs = 20000) {
    static std::atomic<int> s_next{kMarkerTypeBase};
    const int type = s_next++;
    CHttpDownTaskManage* manager = g_pActiveTaskManage;
    if (manager == NULL) return false;
    manager->AddCallback(task, type, 0);
    const DWORD bound = Scaled(timeoutMs);
    const DWORD start = GetTickCount();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_changed.wait_for(lock, std::chrono::milliseconds(10),
                               [&] { return SawMarker(type); }))
          return true;
      }
      MSG msg;
      PeekMessageW(&msg, NULL, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
      if (GetTickCount() - start >= bound) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return SawMarker(type);
      }
    }
  }

  std::vector<CallbackEvent> Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  // How many events of that type (and value, unless it is negative) came.
  int Count(int type, int value = -1) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count_if(
        m_events.begin(), m_events.end(),
        [&](const CallbackEvent& e) { return e.type == type && (value < 0 || e.value == value); }));
  }
  // The values of one type, in delivery order.
  std::vector<int> Values(int type) const {
    std::vector<int> out;
    for (const CallbackEvent& e : Events())
      if (e.type == type) out.push_back(e.value);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
  }
  // "(type,value) " for every event, for failure messages.
  std::string Describe() const {
    std::ostringstream s;
    for (const CallbackEvent& e : Events()) s << "(" << e.type << "," << e.value << ") ";
    return s.str();
  }

  std::function<void(IHttpDownTask*, int, int)> onCallback;  // runs on the callback thread

 private:
  bool SawMarker(int type) const {  // under m_mutex
    return std::find(m_markers.begin(), m_markers.end(), type) != m_markers.end();
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<CallbackEvent> m_events;
  std::vector<int> m_markers;  // the types of the markers delivered
};
