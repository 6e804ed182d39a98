/*
 * Moves engine teardown onto one background thread through a mutex-guarded queue. A sender signals
 * the engine's threads to stop, makes sure the reaper's start has been attempted, counts the
 * engine and pushes it; the reaper loop pops it, tears it down outside the lock and counts it as
 * reaped. Ownership travels with the unique_ptr, so a sender whose engine the queue did not take
 * still holds it and tears it down inline. The gap between the two counters covers queued engines
 * as well as the one being torn down.
 */
#include "orvane_engine/src/lifecycle/engine_reaper.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "orvane_engine/src/runtime/duration_text.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/lifecycle/janitor.hpp"
#include "orvane_engine/src/read/fetch_arms.hpp"

namespace orvane_engine::lifecycle {

namespace {

std::atomic<uint64_t> g_sent{0};
std::atomic<uint64_t> g_reaped{0};
std::atomic<uint64_t> g_slow{0};

using EnginePtr = std::unique_ptr<store::ShardEngine>;

// The channel. Never destroyed: the detached reaper may still wait on it
// while the process exits.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<EnginePtr> queue;
  // Guarded by mu, like the queue. Once it is true, senders keep their engine and tear it down
  // themselves.
  bool receiver_gone = false;
};

// A plain pointer is enough: it is written inside the call_once, and reaper_send reads it after
// that call has returned.
Channel* g_channel = nullptr;  // set once by reaper_start; null: not spawned
std::once_flag g_start_once;

bool spawn_thread(std::function<void()> body) {
  try {
    std::thread t([body = std::move(body)] {
      (void)::pthread_setname_np(::pthread_self(), "engine-reaper");
      body();
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void default_teardown(EnginePtr engine) { lifecycle::shard_engine_drop(std::move(engine)); }

void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

void reaper_main(Channel* ch) {
  for (;;) {
    EnginePtr engine;
    {
      // The lock covers just the wait and the pop, so senders can go on queueing during a long
      // teardown.
      std::unique_lock<std::mutex> lock(ch->mu);
      ch->cv.wait(lock, [&] { return !ch->queue.empty(); });
      engine = std::move(ch->queue.front());
      ch->queue.pop_front();
    }
    // Copied before the engine is moved away, because the reports below still need the name.
    const std::string path = engine->path;
    const auto start = std::chrono::steady_clock::now();
    try {
      ReaperTeardown teardown = reaper_hooks().teardown.load();
      (teardown != nullptr ? teardown : default_teardown)(std::move(engine));
    } catch (...) {
      // The engine went with the teardown's frame.
      print_line("[engine-reaper] " + path + ": the engine's drop PANICKED\n");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The cast truncates to whole seconds: 4.9 s gives 4 and is not slow, 5.0 s gives 5 and is.
    if (std::chrono::duration_cast<std::chrono::seconds>(took).count() >= 5) {
      g_slow.fetch_add(1, std::memory_order_relaxed);
      print_line("[engine-reaper] " + path + ": stop + join + free took " + runtime::duration_text(took) +
                 ": a background thread saw its stop late\n");
    }
    // Counted last, so that whoever waits for the reap also finds its report.
    g_reaped.fetch_add(1, std::memory_order_acq_rel);
  }
}

void reaper_start() {
  auto* ch = new Channel;
  auto spawn = reaper_hooks().spawn;
  const bool started = (spawn ? spawn : spawn_thread)([ch] {
    try {
      reaper_main(ch);
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(ch->mu);
    ch->receiver_gone = true;
  });
  if (started) {
    g_channel = ch;
  } else {
    delete ch;
  }
}

void teardown_inline(EnginePtr engine, const char* what) {
  print_line(std::string("[engine-reaper] ") + what + engine->path + " is stopped + joined inline\n");
  try {
    ReaperTeardown teardown = reaper_hooks().teardown.load();
    (teardown != nullptr ? teardown : default_teardown)(std::move(engine));
  } catch (...) {
  }
}

}  // namespace

ReaperHooks& reaper_hooks() {
  static ReaperHooks hooks;
  return hooks;
}

void reaper_send(EnginePtr engine) noexcept {
  if (!engine) return;
  // Early stop signals, so that the threads wind down while the engine waits.
  read::fetch_arms_signal_stop(*engine);
  store::janitor_signal_stop(*engine);
  std::call_once(g_start_once, reaper_start);
  Channel* ch = g_channel;
  if (ch == nullptr) {
    teardown_inline(std::move(engine), "could not be spawned: ");
    return;
  }
  // Counted before the push, so an engine cannot be counted as reaped before it is counted as
  // sent. The count is taken back below when the queue did not take the engine.
  g_sent.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> lock(ch->mu);
    if (!ch->receiver_gone) {
      ch->queue.push_back(std::move(engine));
    }
  }
  // A moved-from unique_ptr is null, so null here means the queue owns the engine. Otherwise the
  // receiver was gone and this thread still owns it.
  if (!engine) {
    ch->cv.notify_one();
    return;
  }
  g_sent.fetch_sub(1, std::memory_order_acq_rel);
  teardown_inline(std::move(engine), "GONE: ");
}

uint64_t engines_sent() { return g_sent.load(std::memory_order_acquire); }
uint64_t engines_reaped() { return g_reaped.load(std::memory_order_acquire); }
uint64_t slow_reaps() { return g_slow.load(std::memory_order_relaxed); }

uint64_t reaper_in_flight() {
  // sent is loaded first, so engines sent and reaped between the two loads can carry reaped past
  // it. With sent 3 and reaped 4 the unsigned difference would wrap to a huge number, hence the 0.
  const uint64_t sent = engines_sent();
  const uint64_t reaped = engines_reaped();
  return sent > reaped ? sent - reaped : 0;
}

}  // namespace orvane_engine::lifecycle
