// The log runway's shared record as the engine's close and drop see it.
//
// The runway writer is a detached thread that the close gives up on after
// 60 s, so it may outlive its engine: it must reach nothing of the engine.
// Everything it touches lives in records it holds a reference to: this one,
// its own descriptor of the log (never the engine's, whose number the
// process may reuse after the drop) and the engine's shared append cursor.
//
// Thread-safety: the flags are atomics; the cell is filled at most once,
// under its mutex, and never emptied while the engine lives.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace orvane_engine {

struct LogRunway {
  std::atomic<bool> stop{false};    // set by the closer; the writer exits at its next check
  std::atomic<bool> exited{false};  // set by the writer as it exits
  std::atomic<bool> failed{false};  // a zero write failed; the runway gave up
};

// The engine's runway: empty means no runway.
class RunwayCell {
 public:
  std::shared_ptr<LogRunway> get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return runway_;
  }
  // Fills the cell unless it is filled; answers what it holds afterwards.
  std::shared_ptr<LogRunway> fill(std::shared_ptr<LogRunway> runway) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!runway_) runway_ = std::move(runway);
    return runway_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LogRunway> runway_;
};

// Sets the stop flag and polls the exited flag every 1 ms; past `limit`
// writes "[runway] the writer did not exit within 60 s of stop; continuing (a
// stuck O_DIRECT write)" and stops waiting. Answers whether the writer exited.
bool runway_stop_wait(LogRunway& runway, std::chrono::nanoseconds limit = std::chrono::seconds(60));

}  // namespace orvane_engine
