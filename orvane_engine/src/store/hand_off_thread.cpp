#include "orvane_engine/src/store/hand_off_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>

namespace orvane_engine::store {

bool HandOffThread::request(const std::function<void()>& body) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (!thread_.joinable()) {
    body_ = body;
    try {
      thread_ = std::thread([this] {
        (void)::pthread_setname_np(::pthread_self(), name_);
        loop();
      });
    } catch (const std::system_error&) {
      return false;
    }
  }
  // An ask already pending is the same run: every append past the mark asks,
  // and only the first needs the wake.
  if (pending_) return true;
  pending_ = true;
  cv_.notify_one();
  return true;
}

void HandOffThread::stop() {
  std::thread joined;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    joined = std::move(thread_);
  }
  cv_.notify_all();
  if (joined.joinable()) joined.join();
}

uint64_t HandOffThread::runs() const {
  std::unique_lock lock(mu_);
  return runs_;
}

void HandOffThread::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    pending_ = false;
    lock.unlock();
    // Nothing may leave this thread. A run that panicked under one of the
    // engine's poisonable locks (the live map's, the fold's) left it
    // poisoned, and the next append that takes it reports that to its
    // caller.
    try {
      body_();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[shard] %s: a run failed: %s\n", name_, e.what());
    } catch (...) {
      std::fprintf(stderr, "[shard] %s: a run failed\n", name_);
    }
    lock.lock();
    ++runs_;
  }
}

}  // namespace orvane_engine::store
