/*
 * Serves container fetches for a shard engine on a worker thread, the arm, which is started by the
 * first submission. A submitter queues a request, rings the doorbell futex and waits on the
 * returned response. The arm takes the whole queue as one wave, fetches its ids in a single call,
 * copies each container to its slot and completes the responses; a lone request with consecutive
 * slots is fetched without the copy. A failure fails all requests of the wave with the same text.
 * The stop flag is looked at only when the queue is empty.
 */
#include "orvane_engine/src/read/fetch_arms.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "base/src/futex.hpp"
#include "base/src/panic.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/core_pin.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"

namespace orvane_engine::read {

namespace {

// Steady time, so differences between two readings cannot go negative when the wall clock is set.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Lets the calling thread run on any of the service CPUs. If there is no valid partition, its
// service list is empty or the system call fails, it falls back to pinning by number.
void pin_arm(uint64_t number) {
  const auto& partition = runtime::cpu_partition_checked();
  if (partition.is_ok() && !partition.value().service.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const uint64_t cpu : partition.value().service) {
      // The set has a fixed size, and a CPU number from CPU_SETSIZE up has no bit in it.
      if (cpu >= CPU_SETSIZE) base::panic("fetch arm: service CPU " + std::to_string(cpu) + " past 1023");
      CPU_SET(cpu, &set);
    }
    if (sched_setaffinity(0, sizeof(set), &set) == 0) return;
  }
  runtime::pin_current_thread(number);
}

std::string thread_name() {
  char name[32] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0 || name[0] == 0) return "?";
  return name;
}

struct ArmStats {
  uint64_t waves = 0, requests = 0, ids = 0, fetch_ns = 0, idle_ns = 0;

  void note(uint64_t reqs, uint64_t n, uint64_t fetch, uint64_t idle) {
    ++waves;
    requests += reqs;
    ids += n;
    fetch_ns += fetch;
    idle_ns += idle;
    // Prints once per 4096 waves. The sums are not reset, so the figures cover the arm's whole
    // life, not the latest interval.
    if (waves % 4096 != 0) return;
    const double w = static_cast<double>(waves);
    // The floor keeps the division below from meeting a zero time.
    const double fetch_s = std::max(static_cast<double>(fetch_ns) / 1e9, 1e-9);
    std::fprintf(stderr,
                 "[fetch-arm %s] waves=%llu reqs/wave=%.1f ids/wave=%.1f fetch_us/wave=%.1f idle_us/wave=%.1f "
                 "ids/s_in_fetch=%.1f\n",
                 thread_name().c_str(), static_cast<unsigned long long>(waves), requests / w, ids / w,
                 fetch_ns / w / 1e3, idle_ns / w / 1e3, static_cast<double>(ids) / fetch_s);
  }
};

// A lone request whose slots follow one another is fetched straight into
// its destination: the answer is written once, with no zero-fill and no copy.
bool writes_in_place(const std::deque<FetchRequest>& wave) {
  if (wave.size() != 1) return false;
  const std::vector<uint32_t>& pos = wave.front().positions;
  if (pos.size() != wave.front().ids.size()) return false;
  for (size_t j = 0; j < pos.size(); ++j) {
    // Positions 5, 6, 7 qualify; 5, 7, 8 do not. A request without ids passes as well, so code
    // that uses positions[0] has to test for emptiness first.
    if (pos[j] != pos[0] + j) return false;
  }
  return true;
}

// Whether no slot of a request written in place is all zeros (the door
// would otherwise read the whole answer from another core to find out).
bool every_slot_filled(const FetchRequest& r) {
  if (r.ids.empty()) return true;
  const uint8_t* base = r.destination + uint64_t{r.positions[0]} * kContainerBytes;
  for (size_t j = 0; j < r.ids.size(); ++j) {
    if (container_is_empty(base + j * kContainerBytes)) return false;
  }
  return true;
}

// Runs one wave over the requests' ids, in request order; the panic's text
// when it ends in one.
std::optional<std::string> run_wave(std::deque<FetchRequest>& wave, bool in_place, std::vector<uint64_t>& ids,
                                    std::vector<uint8_t>& output) {
  std::optional<std::string> failure;
  try {
    if (in_place) {
      const FetchRequest& r = wave.front();
      if (!r.noted) r.engine->access_log.note(r.ids);
      if (!r.ids.empty()) {
        fetch_execute_zeroing(*r.engine, r.ids, r.destination + uint64_t{r.positions[0]} * kContainerBytes,
                              r.ids.size() * kContainerBytes);
      }
      return std::nullopt;
    }
    ids.clear();
    // Joined in queue order; fetch_arm_main depends on it when it cuts the output back into
    // requests.
    for (const FetchRequest& r : wave) ids.insert(ids.end(), r.ids.begin(), r.ids.end());
    // Zeroed for each wave, so that bytes of an earlier wave cannot reach a slot the fetch leaves
    // unwritten.
    output.assign(ids.size() * kContainerBytes, 0);
    // One reservation for the wave, unless a submitter noted its own ids.
    store::AccessLog& log = wave.front().engine->access_log;
    if (std::none_of(wave.begin(), wave.end(), [](const FetchRequest& r) { return r.noted; })) {
      log.note(ids);
    } else {
      for (const FetchRequest& r : wave) {
        if (!r.noted) log.note(r.ids);
      }
    }
    // The front request's engine stands for the whole wave: the queue belongs to one engine, so
    // the requests in it all carry the same one.
    fetch_execute(*wave.front().engine, ids, output.data(), output.size());
    return std::nullopt;
  } catch (const std::exception& e) {
    // An exception with an empty text gets the fixed one, so the submitter still has something to
    // report.
    failure = e.what()[0] != 0 ? std::string(e.what()) : std::string(kArmPanicText);
  } catch (...) {
    failure = std::string(kArmPanicText);
  }
  // A failed wave answers nothing: what it wrote in place is taken back to
  // the zeros its caller filled the slots with.
  if (in_place && !wave.front().ids.empty()) {
    const FetchRequest& r = wave.front();
    std::memset(r.destination + uint64_t{r.positions[0]} * kContainerBytes, 0, r.ids.size() * kContainerBytes);
  }
  // A wave that was not in place needs no undoing, since it wrote only to the arm's own output
  // buffer.
  return failure;
}

}  // namespace

void FetchResponse::complete(State state, std::string text, bool filled) {
  {
    std::lock_guard<std::mutex> held(mu_);
    state_ = state;
    text_ = std::move(text);
    filled_ = filled;
  }
  // Raised after the state is stored and before the wake. A waiter that read the old count and is
  // not yet asleep finds it changed and does not sleep.
  completions_.fetch_add(1, std::memory_order_release);
  // Wakes a single sleeper, which fits a response that one thread waits on.
  base::futex_wake(completions_, 1);
}

std::optional<std::string> FetchResponse::wait() {
  std::unique_lock<std::mutex> held(mu_);
  while (state_ == State::kPending) {
    // The count is read under the lock while the state is still pending, so a completion after the
    // unlock must change it and futex_wait returns. The loop tests the state again because a wake
    // alone proves nothing.
    const uint32_t seen = completions_.load(std::memory_order_acquire);
    held.unlock();
    base::futex_wait(completions_, seen);
    held.lock();
  }
  if (state_ == State::kDone) return std::nullopt;
  return text_;
}

bool FetchResponse::filled() const {
  std::lock_guard<std::mutex> held(mu_);
  // False also while the request is pending or after it failed, so false does not mean that a slot
  // is empty.
  return state_ == State::kDone && filled_;
}

FetchResponse::State FetchResponse::state() const {
  std::lock_guard<std::mutex> held(mu_);
  return state_;
}

FetchArms::~FetchArms() {
  // Destroying a joinable std::thread ends the process. Joining is no option here, because the arm
  // holds a reference itself and the last one may be released on its own thread.
  if (thread.joinable()) thread.detach();
}

void fetch_arm_main(std::shared_ptr<FetchArms> arms, uint64_t number) {
  // An arm that cannot be pinned still serves.
  try {
    pin_arm(number);
  } catch (...) {
  }
  const bool stats_on = runtime::fetch_arm_stats();
  ArmStats stats;
  uint64_t wave_end = now_ns();
  std::deque<FetchRequest> wave;
  std::vector<uint64_t> ids;
  std::vector<uint8_t> output;
  while (true) {
    {
      std::unique_lock<std::mutex> held(arms->queue_mu);
      while (arms->queue.empty()) {
        // Reached only with an empty queue, so requests already queued are served before the arm
        // leaves.
        if (arms->stop.load(std::memory_order_acquire)) return;
        // Read while the lock still covers the empty queue. A submitter pushes under that lock and
        // rings afterwards, so a request that arrives after the unlock changes the value and the
        // wait returns at once.
        const uint32_t bell = arms->doorbell.load(std::memory_order_acquire);
        held.unlock();
        base::futex_wait(arms->doorbell, bell);
        held.lock();
      }
      // The wave is empty at this point, so the swap leaves an empty queue behind. The lock is
      // held for the swap only, and submitters can queue the next wave during the fetch.
      wave.swap(arms->queue);
    }
    const uint64_t t0 = now_ns();
    const bool in_place = writes_in_place(wave);
    const std::optional<std::string> failure = run_wave(wave, in_place, ids, output);
    const uint64_t t1 = now_ns();
    runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchWaveNs], t1 - t0);
    runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchWaves], 1);
    if (stats_on) stats.note(wave.size(), ids.size(), t1 - t0, t0 - wave_end);
    // Taken before the answers are copied out, so the next wave's idle time includes the copying
    // and completing below.
    wave_end = now_ns();

    // Where the current request's containers begin in output, counted in containers. After a
    // request of 3 ids the next one starts at 3.
    size_t at = 0;
    for (FetchRequest& r : wave) {
      if (!failure) {
        for (size_t j = 0; !in_place && j < r.ids.size(); ++j) {
          std::memcpy(r.destination + uint64_t{r.positions[j]} * kContainerBytes,
                      output.data() + (at + j) * kContainerBytes, kContainerBytes);
        }
        // Completed only after the slots are written, since the submitter may read them as soon as
        // it wakes. The filled flag is judged only for an in-place request that asked for it;
        // otherwise it is false.
        r.response->complete(FetchResponse::State::kDone, {}, in_place && r.judge_filled && every_slot_filled(r));
      } else {
        r.response->complete(FetchResponse::State::kFailed, *failure);
      }
      at += r.ids.size();
    }
    // Releases the arm's references to the responses before it sleeps again.
    wave.clear();
  }
}

std::shared_ptr<FetchArms> fetch_arms_for(store::ShardEngine& engine, uint64_t number) {
  store::FetchArmCell& cell = engine.fetch_arm;
  // Held across the thread start, so two first submitters cannot each start an arm for the engine.
  std::lock_guard<std::mutex> held(cell.mu);
  if (cell.arms) return cell.arms;
  auto arms = std::make_shared<FetchArms>();
  // With two or more shards the arm is numbered by its shard; otherwise the caller's number is
  // used.
  const uint64_t name_number = engine.n_shards >= 2 ? engine.shard_index : number;
  try {
    // The thread holds its own reference to arms, which keeps the queue and the doorbell alive for
    // as long as it runs.
    std::thread t([arms, name_number] {
      const std::string name = "fetch-arm-" + std::to_string(name_number);
      // Linux allows 15 characters and refuses a longer name outright. The prefix takes 10, so
      // five digits remain and number 123456 would show as 12345.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      fetch_arm_main(arms, name_number);
    });
    std::lock_guard<std::mutex> handle(arms->handle_mu);
    if (arms->thread.joinable()) arms->thread.detach();
    arms->thread = std::move(t);
  } catch (const std::system_error& e) {
    base::panic(std::string("spawn fetch arm: ") + e.what());
  }
  // Stored only once the thread has started, so a failed start leaves the cell empty.
  cell.arms = arms;
  return arms;
}

// The request keeps plain pointers to the engine and the destination, so both must stay valid
// until the response completes. The ids and positions are moved into the queue.
std::shared_ptr<FetchResponse> fetch_arm_submit(store::ShardEngine& engine, uint64_t number, std::vector<uint64_t> ids,
                                                std::vector<uint32_t> positions, uint8_t* destination,
                                                bool noted, bool judge_filled) {
  std::shared_ptr<FetchArms> arms = fetch_arms_for(engine, number);
  auto response = std::make_shared<FetchResponse>();
  {
    std::lock_guard<std::mutex> held(arms->queue_mu);
    arms->queue.push_back(FetchRequest{std::move(ids), std::move(positions), response, &engine, destination, noted,
                                       judge_filled});
  }
  // Rung after the push; ringing first could wake the arm to a queue that is still empty.
  arms->doorbell.fetch_add(1, std::memory_order_release);
  base::futex_wake(arms->doorbell, 1);
  return response;
}

namespace {

// Takes its own reference under the lock and does not start an arm; the result is null when none
// was ever started.
std::shared_ptr<FetchArms> arms_of(store::ShardEngine& engine) {
  std::lock_guard<std::mutex> held(engine.fetch_arm.mu);
  return engine.fetch_arm.arms;
}

void signal(FetchArms& arms) {
  arms.stop.store(true, std::memory_order_release);
  arms.doorbell.fetch_add(1, std::memory_order_release);
  base::futex_wake(arms.doorbell, INT32_MAX);
}

}  // namespace

// Returns without waiting for the arm to finish; fetch_arms_stop is the one that joins.
void fetch_arms_signal_stop(store::ShardEngine& engine) {
  if (std::shared_ptr<FetchArms> arms = arms_of(engine)) signal(*arms);
}

void fetch_arms_stop(store::ShardEngine& engine) {
  std::shared_ptr<FetchArms> arms = arms_of(engine);
  if (!arms) return;
  signal(*arms);
  std::thread t;
  {
    std::lock_guard<std::mutex> held(arms->handle_mu);
    // Moved out under the lock and joined outside it. A second caller finds no joinable thread and
    // returns without waiting.
    t = std::move(arms->thread);
  }
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace orvane_engine::read
