#include "orvane_engine/src/ingest/stream/stream_ingest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <new>
#include <span>
#include <optional>
#include <system_error>
#include <thread>

#include "base/src/os_error.hpp"
#include "base/src/panic.hpp"
#include "orvane_engine/src/ingest/stream/stripe.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"

namespace orvane_engine::ingest {
namespace {

using base::Error;
using base::Result;

uint64_t pool_width() { return std::max<uint64_t>(runtime::pool_size_once().width, 1); }

// Runs body(i) for i below n on scoped threads and joins them all; a thread
// that throws makes the caller panic with `panic_text` after the join. A
// refused allocation stays what it is, so that the call answers it as the
// out-of-memory refusal: when every thread that threw ran out of memory, the
// first of those refusals is thrown again on the calling thread.
void run_scoped_threads(uint64_t n, const std::function<void(uint64_t)>& body, const char* panic_text) {
  std::vector<std::thread> threads;
  std::vector<char> failed(n, 0);
  std::vector<std::exception_ptr> refused(n);
  threads.reserve(n);
  bool spawned = true;
  for (uint64_t i = 0; i < n; ++i) {
    try {
      threads.emplace_back([&, i] {
        try {
          body(i);
        } catch (const std::bad_alloc&) {
          refused[i] = std::current_exception();
        } catch (...) {
          failed[i] = 1;
        }
      });
    } catch (const std::system_error&) {
      spawned = false;
      break;
    }
  }
  for (std::thread& t : threads) t.join();
  if (!spawned) base::panic("failed to spawn thread");
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) base::panic(panic_text);
  for (const std::exception_ptr& e : refused) {
    if (e) std::rethrow_exception(e);
  }
}

std::string dims_text(std::span<const uint64_t> dims) {
  std::string t = "[";
  for (size_t i = 0; i < dims.size(); ++i) t += (i ? ", " : "") + std::to_string(dims[i]);
  return t + "]";
}

// Page buffers a layer may plan beyond twice its tensors' bytes: each
// expert's slice takes whole pages, so a tensor cut into a great many tiny
// experts would ask for far more memory than it holds.
constexpr uint64_t kLayerPlanSlack = uint64_t{64} << 20;

// A stacked expert tensor the header describes as it is: its bytes are its
// dims times its element size (for a dtype whose size is known), and they
// split evenly among the experts.
base::Status expert_tensor_check(uint64_t layer, const ModelTensor& t, uint64_t n_experts) {
  const uint64_t bytes = t.entry.end - t.entry.begin;
  const std::string at = "layer " + std::to_string(layer) + ": " + t.entry.name;
  if (const std::optional<uint64_t> es = dtype_element_size(t.entry.dtype)) {
    uint64_t want = *es;
    bool wraps = false;
    for (uint64_t d : t.entry.shape) wraps = wraps || __builtin_mul_overflow(want, d, &want);
    if (wraps || want != bytes) {
      return Error{at + " dims " + dims_text(t.entry.shape) + " x " + std::to_string(*es) + " B != " +
                   std::to_string(bytes) + " B"};
    }
  }
  if (bytes % n_experts != 0) {
    return Error{at + " holds " + std::to_string(bytes) + " B, which " + std::to_string(n_experts) +
                 " experts do not share evenly"};
  }
  return base::ok_status();
}

// `len` bytes of tensor data at `at` (from the tensor's first byte) of its
// file; a file that ends first is refused before the buffer is allocated.
Result<PlannedPart> read_tensor_part(const ModelShards& model, const ModelTensor& t, uint64_t at, uint64_t len,
                                     std::vector<uint64_t> shape) {
  const ModelFile& f = model.files[t.file];
  struct stat sb {};
  if (::fstat(f.fd.get(), &sb) != 0) return Error{base::os_error_text(errno)};
  uint64_t first = 0, last = 0;
  if (__builtin_add_overflow(f.data_start, t.entry.begin, &first) || __builtin_add_overflow(first, at, &first) ||
      __builtin_add_overflow(first, len, &last) || last > static_cast<uint64_t>(sb.st_size)) {
    return Error{"failed to fill whole buffer"};
  }
  PlannedPart part = PlannedPart::make(std::move(shape), dtype_code_of(t.entry.dtype), len);
  io_conveyor::IoStatus st = io::pread_exact(f.fd.get(), part.data(), len, first);
  if (!st.ok()) return Error{st.error().text()};
  return part;
}

struct Selected {
  std::string model_name;
  uint64_t ordinal = 0;
  uint64_t bytes = 0;
};

// Splits the key-ordered objects into local buckets and the remote list,
// writes the buckets on one thread per local store and answers.
Result<StreamAnswer> write_and_split(std::vector<PlannedObject> objects, const std::vector<WeightGraphStore*>& slots) {
  std::vector<uint64_t> local;  // slot numbers in increasing order
  for (uint64_t s = 0; s < slots.size(); ++s) {
    if (slots[s] != nullptr) local.push_back(s);
  }
  std::vector<std::vector<PlannedObject>> buckets(slots.size());
  StreamAnswer answer;
  for (PlannedObject& o : objects) {
    if (o.owner < slots.size() && slots[o.owner] != nullptr) {
      buckets[o.owner].push_back(std::move(o));
    } else {
      answer.remote.push_back(std::move(o));
    }
  }
  std::vector<Result<KeyGids>> results(local.size(), KeyGids{});
  run_scoped_threads(
      local.size(),
      [&](uint64_t i) {
        WeightGraphStore& store = *slots[local[i]];
        KeyGids out;
        for (const PlannedObject& o : buckets[local[i]]) {
          std::vector<TensorPart> parts;
          parts.reserve(o.parts.size());
          for (const PlannedPart& p : o.parts) parts.push_back(TensorPart{p.shape, p.dtype, p.bytes(), true});
          Result<uint64_t> gid = store.object_write(o.gid, parts);
          if (!gid.ok()) {
            results[i] = Error{gid.take_error()};
            return;
          }
          out.emplace_back(o.key, gid.value());
        }
        results[i] = std::move(out);
      },
      "writer thread panicked");
  for (Result<KeyGids>& r : results) {
    if (!r.ok()) return Error{r.take_error()};
    answer.written.insert(answer.written.end(), r.value().begin(), r.value().end());
  }
  return answer;
}

}  // namespace

PlannedPart PlannedPart::make(std::vector<uint64_t> shape, uint32_t dtype, uint64_t len) {
  PlannedPart p;
  p.shape = std::move(shape);
  p.dtype = dtype;
  p.len = len;
  p.buf = io::page_buf_alloc(std::max(kWgPage, (len + kWgPage - 1) / kWgPage * kWgPage));
  return p;
}

Result<StreamAnswer> ssi_stream_backbone(const ModelShards& model, const StoreList& stores, uint64_t n_backbone,
                                         uint64_t per_layer, uint64_t n_stripes, int64_t layer,
                                         const std::vector<BackbonePair>& pairs) {
  const std::vector<WeightGraphStore*> slots = store_slots(stores, n_stripes);
  const std::string prefix = layer >= 0 ? "blk." + std::to_string(layer) + "." : std::string();
  std::vector<Selected> chosen;
  for (uint64_t k = 0; k < pairs.size(); ++k) {
    if (layer >= 0 && pairs[k].name.compare(0, prefix.size(), prefix) != 0) continue;
    const ModelTensor* t = model.find(pairs[k].model_name);
    if (t == nullptr) return Error{pairs[k].model_name + " not in model"};
    chosen.push_back(Selected{pairs[k].model_name, k, t->entry.end - t->entry.begin});
    // The stripe is a check here too: a group of 0 past the lead panics
    // before any byte is read.
    (void)stripe_of(k, n_backbone, per_layer, n_stripes);
  }
  const uint64_t bins_n = std::clamp<uint64_t>(std::min<uint64_t>(pool_width(), chosen.size()), 1, UINT64_MAX);
  // Largest first, each to the least-loaded bin, so the planners read about
  // as many bytes each.
  std::vector<const Selected*> order;
  for (const Selected& s : chosen) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(), [](const Selected* a, const Selected* b) { return a->bytes > b->bytes; });
  std::vector<std::vector<const Selected*>> bins(bins_n);
  std::vector<uint64_t> load(bins_n, 0);
  for (const Selected* s : order) {
    const uint64_t b = static_cast<uint64_t>(std::min_element(load.begin(), load.end()) - load.begin());
    bins[b].push_back(s);
    load[b] += s->bytes;
  }
  std::vector<std::optional<Result<std::vector<PlannedObject>>>> planned(bins_n);
  run_scoped_threads(
      bins_n,
      [&](uint64_t b) {
        std::vector<PlannedObject> objs;
        for (const Selected* s : bins[b]) {
          const ModelTensor* t = model.find(s->model_name);
          if (t == nullptr) {
            planned[b] = Error{"tensor " + s->model_name + " not found"};
            return;
          }
          Result<PlannedPart> part = read_tensor_part(model, *t, 0, s->bytes, t->entry.shape);
          if (!part.ok()) {
            planned[b] = Error{part.take_error()};
            return;
          }
          PlannedObject o;
          o.parts.push_back(std::move(part).value());
          o.owner = stripe_of(s->ordinal, n_backbone, per_layer, n_stripes);
          o.key = s->ordinal;
          o.gid = s->ordinal + 1;
          objs.push_back(std::move(o));
        }
        planned[b] = std::move(objs);
      },
      "plan_backbone thread panicked");
  std::vector<PlannedObject> objects;
  for (auto& p : planned) {
    if (!p->ok()) return Error{p->take_error()};
    for (PlannedObject& o : p->value()) objects.push_back(std::move(o));
  }
  std::stable_sort(objects.begin(), objects.end(),
                   [](const PlannedObject& a, const PlannedObject& b) { return a.key < b.key; });
  return write_and_split(std::move(objects), slots);
}

Result<StreamAnswer> ssi_stream_layer(const ModelShards& model, uint64_t layer, const StoreList& stores,
                                      uint64_t n_backbone, uint64_t n_experts, uint64_t n_stripes,
                                      const std::string& tensor_a, const std::string& tensor_b) {
  const std::vector<WeightGraphStore*> slots = store_slots(stores, n_stripes);
  if (n_experts == 0) base::panic("ssi_stream_layer: an expert count of 0");
  const ModelTensor* a = model.find(tensor_a);
  if (a == nullptr) return Error{tensor_a + " not in model"};
  const ModelTensor* b = model.find(tensor_b);
  if (b == nullptr) return Error{tensor_b + " not in model"};
  for (const ModelTensor* t : {a, b}) {
    if (t->entry.shape.empty() || t->entry.shape[0] != n_experts) {
      return Error{"layer " + std::to_string(layer) + " expert-count != " + std::to_string(n_experts)};
    }
  }
  for (const ModelTensor* t : {a, b}) {
    if (base::Status st = expert_tensor_check(layer, *t, n_experts); !st.ok()) return Error{st.error()};
  }
  const uint64_t sa = (a->entry.end - a->entry.begin) / n_experts;
  const uint64_t sb = (b->entry.end - b->entry.begin) / n_experts;
  {
    // Every slice is planned in whole pages before any is written.
    const auto pages = [](uint64_t len) { return std::max<uint64_t>(1, len / kWgPage + (len % kWgPage != 0)); };
    const unsigned __int128 planned =
        static_cast<unsigned __int128>(n_experts) * (pages(sa) + pages(sb)) * kWgPage;
    const unsigned __int128 data = static_cast<unsigned __int128>(sa + sb) * n_experts;
    if (planned > 2 * data + kLayerPlanSlack) {
      return Error{"layer " + std::to_string(layer) + ": " + std::to_string(n_experts) + " experts of " +
                   std::to_string(sa) + " B and " + std::to_string(sb) + " B would take " +
                   std::to_string(static_cast<uint64_t>(planned >> 20)) + " MiB of page buffers for " +
                   std::to_string(static_cast<uint64_t>(data)) + " B of tensor data"};
    }
  }
  const std::vector<uint64_t> shape_a(a->entry.shape.begin() + 1, a->entry.shape.end());
  const std::vector<uint64_t> shape_b(b->entry.shape.begin() + 1, b->entry.shape.end());
  uint64_t base_key = 0;
  if (__builtin_mul_overflow(n_experts, layer, &base_key) || __builtin_add_overflow(base_key, n_backbone, &base_key)) {
    return Error{"layer " + std::to_string(layer) + ": its keys pass 2^64"};
  }
  const uint64_t q_n = std::clamp<uint64_t>(std::min(pool_width(), n_experts), 1, UINT64_MAX);
  const uint64_t chunk = (n_experts + q_n - 1) / q_n;
  std::vector<std::optional<Result<std::vector<PlannedObject>>>> planned(q_n);
  run_scoped_threads(
      q_n,
      [&](uint64_t q) {
        std::vector<PlannedObject> objs;
        const uint64_t s = std::min(n_experts, q * chunk);
        const uint64_t e = std::min(n_experts, s + chunk);
        for (uint64_t m = s; m < e; ++m) {
          Result<PlannedPart> pa = read_tensor_part(model, *a, m * sa, sa, shape_a);
          if (!pa.ok()) {
            planned[q] = Error{pa.take_error()};
            return;
          }
          Result<PlannedPart> pb = read_tensor_part(model, *b, m * sb, sb, shape_b);
          if (!pb.ok()) {
            planned[q] = Error{pb.take_error()};
            return;
          }
          PlannedObject o;
          o.parts.push_back(std::move(pa).value());
          o.parts.push_back(std::move(pb).value());
          o.key = base_key + m;
          o.gid = o.key + 1;
          o.owner = n_stripes <= 1 ? 0 : (layer + m) % n_stripes;
          objs.push_back(std::move(o));
        }
        planned[q] = std::move(objs);
      },
      "plan_layer thread panicked");
  std::vector<PlannedObject> objects;
  for (auto& p : planned) {
    if (!p->ok()) return Error{p->take_error()};
    for (PlannedObject& o : p->value()) objects.push_back(std::move(o));
  }
  return write_and_split(std::move(objects), slots);
}

Result<KeyGids> ssi_put_remote(std::vector<PlannedObject> objects, const StoreList& stores, uint64_t n_stripes) {
  const std::vector<WeightGraphStore*> slots = store_slots(stores, n_stripes);
  // The whole list is checked before any object is written: a bad object
  // late in the list must not leave the ones before it written.
  for (const PlannedObject& o : objects) {
    if (o.owner >= slots.size() || slots[o.owner] == nullptr) {
      return Error{"pushed obj owner_disk " + std::to_string(o.owner) + " not owned by this node"};
    }
    if (base::Status fit = wgraph_object_refusal(o.gid, o.parts.size()); !fit.ok()) {
      return Error{"pushed obj key " + std::to_string(o.key) + ": " + fit.error()};
    }
  }
  Result<StreamAnswer> done = write_and_split(std::move(objects), slots);
  if (!done.ok()) return Error{done.take_error()};
  return std::move(done.value().written);
}

}  // namespace orvane_engine::ingest
