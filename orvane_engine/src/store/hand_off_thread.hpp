// A thread an engine's appends hand work to that must not run on their own
// clock: the unforced image refreshes (extend, adopt, prune: about as long
// as writing the tail took) and the catch-up of the recent-write ring into
// the live map (about as long as the write of the batch). The append asks
// and goes on; what it hands off stays bounded, because past a limit the
// append does the work itself (a refresh past the mark at which it may
// wait, a catch-up once more than half the ring is unapplied).
//
// One request at a time is kept: asks that come while one is pending fold
// into it, and the work decides again what is due when it runs.
//
// Lifecycle: the thread starts with the first request and runs until stop(),
// which waits for the run in progress and joins. After stop() requests are
// refused (the caller does the work inline, or not at all after a close).
// Nothing a run throws leaves the thread: it is written to standard error.
//
// Thread-safety: request and stop may be called from any threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace orvane_engine::store {

class HandOffThread {
 public:
  // `name` is the thread's name (at most 15 characters).
  explicit HandOffThread(const char* name) : name_(name) {}
  ~HandOffThread() { stop(); }
  HandOffThread(const HandOffThread&) = delete;
  HandOffThread& operator=(const HandOffThread&) = delete;

  // Asks for one run of `body` on the thread (the body of the first request,
  // the one that starts the thread, is the one every run calls).
  // Answers false when stopped or when no thread could be started.
  bool request(const std::function<void()>& body);
  // Waits for the run in progress, if any, and joins the thread.
  void stop();
  // Runs completed so far.
  uint64_t runs() const;

 private:
  void loop();

  const char* name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> body_;  // set before the thread starts
  bool pending_ = false;
  bool stopping_ = false;
  uint64_t runs_ = 0;
  std::thread thread_;
};

}  // namespace orvane_engine::store
