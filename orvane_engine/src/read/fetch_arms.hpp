// Fetch arms: one long-lived thread per shard engine ("fetch-arm-N") that
// serves by-id requests in waves.
//
// Submitters push a FetchRequest (ids, their output slots, a shared
// FetchResponse) and ring the doorbell; the arm takes every request queued
// when it wakes, runs them together as one fetch_execute wave, copies each
// request's containers to its destination and completes its response. A
// wave that panics fails every request of that wave with the panic's text
// and the arm goes on with the next wave. The stop lets the arm answer what
// is already queued, then joins it.
//
// Lock order: the queue mutex and a response mutex are never held together;
// the arm holds no lock while it runs a wave.
//
// Thread-safety: any number of submitters and waiters per arm.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

// The answer slot of one request.
class FetchResponse {
 public:
  enum class State : uint8_t { kPending, kDone, kFailed };

  // Stores the outcome, then wakes the waiter. `filled`: every slot of the
  // request holds a container (none is all zeros).
  void complete(State state, std::string text = {}, bool filled = false);
  // Whether the request was served with every slot filled; only requests
  // that ask for it are judged, the others answer false.
  bool filled() const;
  // Waits (no time limit) until the outcome is stored; the failure text, or
  // none when the request was served.
  std::optional<std::string> wait();
  State state() const;

 private:
  mutable std::mutex mu_;
  State state_ = State::kPending;
  std::string text_;
  bool filled_ = false;
  std::atomic<uint32_t> completions_{0};
};

struct FetchRequest {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> positions;  // one per id: its 64-byte slot in `destination`
  std::shared_ptr<FetchResponse> response;
  store::ShardEngine* engine = nullptr;
  uint8_t* destination = nullptr;   // untouched by others until the response completes
  // The submitter notes the ids in the engine's access log itself (while
  // the arm fetches), so the arm does not.
  bool noted = false;
  // The submitter asks whether every slot came back filled; the arm judges
  // it for a lone request written in place, while its bytes are in cache.
  bool judge_filled = false;
};

struct FetchArms {
  std::mutex handle_mu;
  std::thread thread;  // guarded by handle_mu

  std::mutex queue_mu;
  std::deque<FetchRequest> queue;  // guarded by queue_mu
  std::atomic<uint32_t> doorbell{0};
  std::atomic<bool> stop{false};

  // Requests still queued are released unanswered; a thread still held is
  // detached.
  ~FetchArms();
};

// The engine's arm, started on first need; `number` names its thread
// ("fetch-arm-{number}") when the engine is the store's only shard, else the
// engine's shard index does. A thread that cannot be started panics with
// "spawn fetch arm".
std::shared_ptr<FetchArms> fetch_arms_for(store::ShardEngine& engine, uint64_t number);

// Queues `request` on the engine's arm (starting it when needed) and answers
// its response. With `noted`, the caller notes the ids in the engine's
// access log itself before it waits for the response; with `judge_filled`,
// the response tells whether every slot came back filled.
std::shared_ptr<FetchResponse> fetch_arm_submit(store::ShardEngine& engine, uint64_t number, std::vector<uint64_t> ids,
                                                std::vector<uint32_t> positions, uint8_t* destination,
                                                bool noted = false, bool judge_filled = false);

// The arm's thread body.
void fetch_arm_main(std::shared_ptr<FetchArms> arms, uint64_t number);

// The text a wave's failure carries when the panic had none.
inline constexpr const char* kArmPanicText = "a fetch arm panicked";

// Stops the engine's fetch arm and joins its thread once it has answered
// what is queued; the early signal only sets its stop flag and wakes it.
// Both do nothing while no arm was started.
void fetch_arms_stop(store::ShardEngine& engine);
void fetch_arms_signal_stop(store::ShardEngine& engine);

}  // namespace orvane_engine::read
