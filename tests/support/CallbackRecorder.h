#pragma once
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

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
// one. Thread-safe; onCallback runs on the library's callback thread, outside the lock.
class CallbackRecorder {
 public:
  static int Callback(IHttpDownTask* task, void* context, int type, int value) {
    CallbackRecorder* self = static_cast<CallbackRecorder*>(context);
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
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<CallbackEvent> m_events;
};
