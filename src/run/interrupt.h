// Interrupting a library call: the check a face sets (Python's signals, R's user
// interrupt), asked between the steps of a bending and within its long loops; when it
// says so, the bending ends at once by throwing InterruptedRun, and nothing of it is kept.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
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
  std::thread worker([step = std::move(step), done]() {
    on_step_thread() = true;
    try {
      step();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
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
