// Interrupting a library call: the check a face sets (Python's signals, R's user
// interrupt), asked between the steps of a bending and within its long loops; when it
// says so, the bending ends at once by throwing InterruptedRun, and nothing of it is kept.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace vcshrink {

using InterruptCheck = bool (*)();

// Thrown where the check said the call was interrupted.
struct InterruptedRun {};

inline std::atomic<InterruptCheck>& interrupt_check_slot() {
  static std::atomic<InterruptCheck> slot{nullptr};
  return slot;
}

// True on a thread of run_interruptibly: the face's check is asked from the calling
// thread only (R's may be asked from no other).
inline bool& on_step_thread() {
  static thread_local bool flag = false;
  return flag;
}

// Asks the face's check, where one is set, on the calling thread; throws InterruptedRun
// when it says so. Allocates nothing.
inline void check_interrupt() {
  const InterruptCheck check = interrupt_check_slot().load(std::memory_order_relaxed);
  if (check != nullptr && !on_step_thread() && check()) throw InterruptedRun{};
}

// Steps that a call may leave to finish alone (run_interruptibly, a decomposition begun
// ahead in a library call). The process waits for them as it exits, before its libraries
// are unloaded: LAPACK gives back its buffers then, and a step still inside it would
// crash. The wait is bounded, so that an exit never hangs on a step that cannot end.
class StepsInFlight {
 public:
  static StepsInFlight& all() {
    static StepsInFlight* const steps = new StepsInFlight;  // never destroyed: used at exit
    return *steps;
  }
  // A step begins on a thread of its own; the first one registers the wait at exit.
  void begin() {
    std::call_once(registered_, [] { std::atexit([] { all().wait(std::chrono::seconds(30)); }); });
    const std::lock_guard<std::mutex> hold(mutex_);
    ++running_;
  }
  // The step has ended (or its thread could not be had).
  void end() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      --running_;
    }
    ended_.notify_all();
  }
  // Until no step runs, or at most `longest`.
  void wait(std::chrono::seconds longest) {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait_for(lock, longest, [this] { return running_ == 0; });
  }

 private:
  std::once_flag registered_;
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;
};

// Runs step, a long one that cannot ask the check itself (a library's decomposition):
// where a check is set, on a thread of its own while this one asks the check every 50
// ms. On an interrupt the step is left to finish alone and InterruptedRun is thrown at
// once, so whatever the step reads or writes must be its own (held by shared_ptr in
// the closure). Without a check it runs here. Rethrows what the step throws.
inline void run_interruptibly(std::function<void()> step) {
  const InterruptCheck check = interrupt_check_slot().load(std::memory_order_relaxed);
  if (check == nullptr) {
    step();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  StepsInFlight::all().begin();
  std::thread worker;
  try {
    worker = std::thread([step = std::move(step), done]() {
      on_step_thread() = true;
      try {
        step();
        done->set_value();
      } catch (...) {
        done->set_exception(std::current_exception());
      }
      StepsInFlight::all().end();
    });
  } catch (...) {
    StepsInFlight::all().end();
    throw;
  }
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (check()) {
      worker.detach();
      throw InterruptedRun{};
    }
  }
  worker.join();
  finished.get();
}

}  // namespace vcshrink
