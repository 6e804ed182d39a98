/*
 * Runs one body on a thread started on demand. A request sets a flag under the mutex and wakes the
 * loop, which clears the flag before it runs the body unlocked, so an ask made during a run leads
 * to another run.
 */
#include "orvane_engine/src/shard/image_refresher.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>

namespace orvane_engine::shard {

bool ImageRefresher::request(const std::function<void()>& body) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (!thread_.joinable()) {
    body_ = body;
    try {
      // The new thread blocks on the mutex held here, so it first looks at the flags once pending_
      // is set.
      thread_ = std::thread([this] {
        (void)::pthread_setname_np(::pthread_self(), "image-refresh");
        loop();
      });
    } catch (const std::system_error&) {
      return false;
    }
  }
  pending_ = true;
  cv_.notify_one();
  return true;
}

void ImageRefresher::stop() {
  std::thread joined;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    // Moved out so that the join runs without the mutex, which the loop needs in order to finish.
    joined = std::move(thread_);
  }
  cv_.notify_all();
  if (joined.joinable()) joined.join();
}

uint64_t ImageRefresher::runs() const {
  std::unique_lock lock(mu_);
  return runs_;
}

void ImageRefresher::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return pending_ || stopping_; });
    // Stop is tested before pending_ is consumed: a request still waiting at that point is
    // dropped.
    if (stopping_) return;
    pending_ = false;
    lock.unlock();
    // Nothing may leave this thread: a refresh that panicked has poisoned
    // the image-build mutex, which the next refresh on an append thread
    // reports to its caller.
    try {
      body_();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[shard] the background image refresh failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[shard] the background image refresh failed\n");
    }
    lock.lock();
    // Runs that threw are counted too.
    ++runs_;
  }
}

}  // namespace orvane_engine::shard
