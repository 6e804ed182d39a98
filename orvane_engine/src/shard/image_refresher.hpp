// The thread an engine's appends hand their unforced image refreshes to.
//
// An append that finds the log tail past the image over the refresh mark
// would otherwise extend, adopt and prune on its own clock: about as long as
// writing the tail took. While the tail stays below the mark at which a
// refresh may wait, the append only asks; the refresher runs the refresh,
// and the appends go on writing meanwhile. Past that mark the append still
// refreshes itself, waiting for the image-build mutex, so the tail stays
// bounded however fast the appends come.
//
// One request at a time is kept: asks that come while one is pending fold
// into it, and the refresh decides again what is due when it runs.
//
// Lifecycle: the thread starts with the first request and runs until stop(),
// which waits for a refresh in progress and joins. After stop() requests are
// refused (the caller refreshes inline, or not at all after a close).
//
// Thread-safety: request and stop may be called from any threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace orvane_engine::shard {

class ImageRefresher {
 public:
  ImageRefresher() = default;
  ~ImageRefresher() { stop(); }
  ImageRefresher(const ImageRefresher&) = delete;
  ImageRefresher& operator=(const ImageRefresher&) = delete;

  // Asks for one run of `body` on the refresher thread (the body of the
  // first request that starts the thread is the one every run calls).
  // Answers false when stopped or when no thread could be started.
  bool request(const std::function<void()>& body);
  // Waits for the run in progress, if any, and joins the thread.
  void stop();
  // Runs completed so far.
  uint64_t runs() const;

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> body_;  // set before the thread starts
  bool pending_ = false;
  bool stopping_ = false;
  uint64_t runs_ = 0;
  std::thread thread_;
};

}  // namespace orvane_engine::shard
