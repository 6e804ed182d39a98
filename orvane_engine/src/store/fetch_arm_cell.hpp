// The one-time cell of a shard engine that holds its fetch arm once the
// first by-id request has started it.
//
// Thread-safety: the mutex guards the first start and the stop's take; the
// arm itself is shared by reference count with its thread.
#pragma once

#include <memory>
#include <mutex>

namespace orvane_engine::read {
struct FetchArms;
}

namespace orvane_engine::store {

struct FetchArmCell {
  std::mutex mu;
  std::shared_ptr<read::FetchArms> arms;  // guarded by mu; set once
};

}  // namespace orvane_engine::store
