// The one NIF binding layer of the four libraries.
//
// A NIF is an ordinary C++ function plus one registration line:
//
//   static nif::Result<uint64_t> shard_size(nif::Env env, nif::Res<Shard> s, uint32_t k);
//   KORVEL_NIF(shard_size, nif::kDirtyIo);
//
// The parameter types say how each argument term is decoded, the return type
// says how the answer term is built (see "Result forms" below). The entry that
// the VM calls decodes, runs the body and encodes inside one guard: a decoding
// mismatch raises `badarg`, a `nif::Failure` or `nif::Reschedule` thrown by the
// body is carried out, a refused allocation (std::bad_alloc, or the
// std::length_error of a size no container can hold) answers the ok
// form's {error, <<"out of memory: ...">>} where the NIF has that form, and any
// other exception raises the atom `nif_panicked`. No exception ever leaves an
// entry.
//
// Everything here is inline and compiled with hidden visibility into each
// library, so the registration lists of the four libraries stay apart.
//
// Thread-safety: entries run on any scheduler thread at once. The registration
// lists are complete before nif_init runs; the resource-type handles are
// written by the load callback before any entry runs; atom groups are made once
// under their own lock and read without one afterwards.
#pragma once

#include <erl_nif.h>

#include <array>
#include <atomic>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/panic.hpp"
#include "base/src/result.hpp"
#include "base/src/utf8.hpp"
#include "nif_bind/words.hpp"

namespace nif {

// A raw term of the VM. ERL_NIF_TERM is an unsigned long, so it could not be
// told apart from a u64 argument or answer; the layer wraps it as nif::Term.
using Raw = ERL_NIF_TERM;

// A term as an argument (decoded as it is) or as an answer (the term form: the
// body built the answer itself, in the calling environment).
struct Term {
  Raw raw = 0;
  Term() = default;
  Term(Raw r) : raw(r) {}  // NOLINT: implicit by design
  operator Raw() const { return raw; }  // NOLINT
};

using EntryFn = Raw (*)(ErlNifEnv*, int, const Raw[]);

// Scheduler flags of a NIF.
inline constexpr unsigned kNormal = 0;
inline constexpr unsigned kDirtyCpu = ERL_NIF_DIRTY_JOB_CPU_BOUND;
inline constexpr unsigned kDirtyIo = ERL_NIF_DIRTY_JOB_IO_BOUND;

// Bytes of a binary argument, read in place; valid for the call only.
using Bytes = std::span<const uint8_t>;

// The calling environment. A body that builds terms takes it as its first
// parameter; it is not an argument of the NIF.
struct Env {
  ErlNifEnv* raw;
};

// ---------------------------------------------------------------------------
// Panics

// A panic (base::Panic): the entry raises `nif_panicked`. Use where the call
// must abort.
using base::Panic;
using base::panic;

// ---------------------------------------------------------------------------
// Atoms, made on first use in groups

namespace detail {
inline constexpr size_t kMaxAtomLen = 255;

inline Raw make_atom_checked(ErlNifEnv* env, std::string_view name) {
  if (name.size() > kMaxAtomLen) panic("atom name too long: " + std::string(name.substr(0, 32)));
  return enif_make_atom_len(env, name.data(), name.size());
}
}  // namespace detail

// A group of atoms made together on the first use of any of them, in the
// order given. A failed creation panics the use; the next use tries again.
template <size_t N>
class AtomGroup {
 public:
  constexpr explicit AtomGroup(std::array<const char*, N> names) : names_(names) {}
  AtomGroup(const AtomGroup&) = delete;
  AtomGroup& operator=(const AtomGroup&) = delete;

  Term operator[](size_t i) const {
    ensure();
    return atoms_[i];
  }

  // The atom of the group called `name`; a name outside the group panics.
  Term get(std::string_view name) const {
    for (size_t i = 0; i < N; ++i) {
      if (name == names_[i]) return (*this)[i];
    }
    panic("atom not in group: " + std::string(name));
  }

  bool made() const { return ready_.load(std::memory_order_acquire); }

 private:
  void ensure() const {
    if (ready_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_.load(std::memory_order_relaxed)) return;
    ErlNifEnv* scratch = enif_alloc_env();
    if (scratch == nullptr) panic("atom group: no scratch environment");
    try {
      for (size_t i = 0; i < N; ++i) atoms_[i] = detail::make_atom_checked(scratch, names_[i]);
    } catch (...) {
      enif_free_env(scratch);
      throw;
    }
    enif_free_env(scratch);
    ready_.store(true, std::memory_order_release);
  }

  std::array<const char*, N> names_;
  mutable std::mutex mu_;
  mutable std::atomic<bool> ready_{false};
  mutable Raw atoms_[N]{};
};

// The layer's own atoms.
enum Builtin : size_t {
  kNifPanicked, kNil, kUndefined, kOk, kError, kBadarg, kFalse, kTrue, kStruct, kFirst, kLast, kStep
};
inline AtomGroup<12> builtin_atoms{{"nif_panicked", "nil", "undefined", "ok", "error", "badarg", "false",
                                    "true", "__struct__", "first", "last", "step"}};

// An atom argument or answer.
struct Atom {
  Raw term = 0;
  bool operator==(Raw other) const { return term == other; }
};

// ---------------------------------------------------------------------------
// Failures: outcome requests a body throws

class Failure {
 public:
  enum class Kind { bad_arg, atom_answer, raise_atom, raise_term, error_term };

  static Failure bad_arg() { return Failure(Kind::bad_arg, {}, 0); }
  static Failure atom_answer(std::string atom) { return Failure(Kind::atom_answer, std::move(atom), 0); }
  static Failure raise_atom(std::string atom) { return Failure(Kind::raise_atom, std::move(atom), 0); }
  // `term` must live in the calling environment.
  static Failure raise_term(Term term) { return Failure(Kind::raise_term, {}, term); }
  static Failure error_term(Term term) { return Failure(Kind::error_term, {}, term); }

  Kind kind() const { return kind_; }
  const std::string& atom() const { return atom_; }
  Term term() const { return term_; }

  Raw carry_out(ErlNifEnv* env) const {
    switch (kind_) {
      case Kind::bad_arg:
        return enif_make_badarg(env);
      case Kind::atom_answer:
        return detail::make_atom_checked(env, atom_);
      case Kind::raise_atom:
        return enif_raise_exception(env, detail::make_atom_checked(env, atom_));
      case Kind::raise_term:
        return enif_raise_exception(env, term_);
      case Kind::error_term:
        return enif_make_tuple2(env, builtin_atoms[kError], term_);
    }
    return enif_make_badarg(env);
  }

 private:
  Failure(Kind k, std::string atom, Term t) : kind_(k), atom_(std::move(atom)), term_(t) {}
  Kind kind_;
  std::string atom_;
  Term term_;
};

// Reschedules the NIF: the entry returns what enif_schedule_nif answers.
// Returned inside a Continuation, or thrown as an outcome request.
struct Reschedule {
  const char* name;  // must outlive the call (a literal)
  unsigned flags;
  EntryFn fn;
  std::vector<Raw> args;  // terms of the calling environment

  Raw carry_out(ErlNifEnv* env) const {
    return enif_schedule_nif(env, name, static_cast<int>(flags), fn, static_cast<int>(args.size()),
                             args.data());
  }
};

// Continuation form: done with a term, or run again later.
class Continuation {
 public:
  static Continuation done(Term t) { return Continuation(t); }
  static Continuation again(Reschedule r) { return Continuation(std::move(r)); }
  const std::variant<Term, Reschedule>& state() const { return state_; }

 private:
  explicit Continuation(Term t) : state_(t) {}
  explicit Continuation(Reschedule r) : state_(std::move(r)) {}
  std::variant<Term, Reschedule> state_;
};

// ---------------------------------------------------------------------------
// Ok form

// A value, or a refusal text that becomes {error, <<Text>>}: the engine's
// own result type, so an engine answer is returned as it is.
using base::Error;
using base::error;
template <class T>
using Result = base::Result<T>;

// The empty tuple {}.
using Unit = std::tuple<>;

// A term built in another environment; copied into the calling one.
struct ForeignTerm {
  ErlNifEnv* env;
  Term term;
};

// ---------------------------------------------------------------------------
// Registration

struct FuncRecord {
  const char* name;
  unsigned arity;
  unsigned flags;
  EntryFn fn;
  FuncRecord* next;
};

struct ResourceRecord {
  const char* name;
  ErlNifResourceDtor* dtor;
  ErlNifResourceType** handle;  // the type's slot in the registry; its address is the identity
  ResourceRecord* next;
};

namespace detail {
inline std::atomic<FuncRecord*> func_head{nullptr};
inline std::atomic<ResourceRecord*> resource_head{nullptr};

template <class R>
void push(std::atomic<R*>& head, R* rec) {
  R* old = head.load(std::memory_order_relaxed);
  do {
    rec->next = old;
  } while (!head.compare_exchange_weak(old, rec, std::memory_order_release, std::memory_order_relaxed));
}

// Lists are pushed at the head; walk them in registration order.
template <class R>
std::vector<R*> in_order(const std::atomic<R*>& head) {
  std::vector<R*> out;
  for (R* r = head.load(std::memory_order_acquire); r != nullptr; r = r->next) out.push_back(r);
  return {out.rbegin(), out.rend()};
}
}  // namespace detail

inline std::vector<FuncRecord*> registered_functions() { return detail::in_order(detail::func_head); }
inline std::vector<ResourceRecord*> registered_resources() { return detail::in_order(detail::resource_head); }

// ---------------------------------------------------------------------------
// Resources

// The payload of a resource is a T constructed in the VM's memory behind a
// small header that records whether construction finished, so the VM's
// destructor call never runs ~T on a half-made object.
template <class T>
struct ResourceType {
  static inline ErlNifResourceType* handle = nullptr;
  static inline const char* name = nullptr;

  static constexpr size_t kHeader = alignof(std::max_align_t);
  static constexpr size_t alloc_size() { return kHeader + sizeof(T) + alignof(T); }
  static T* payload(void* base) {
    auto p = reinterpret_cast<uintptr_t>(base) + kHeader;
    p = (p + alignof(T) - 1) & ~(uintptr_t{alignof(T)} - 1);
    return reinterpret_cast<T*>(p);
  }
  static bool& constructed(void* base) { return *static_cast<bool*>(base); }

  // Runs on whichever thread drops the last reference; a payload's
  // destructor must not throw (ResourceRegistrar checks it).
  static void destroy(ErlNifEnv*, void* base) {
    if (!constructed(base)) return;
    constructed(base) = false;
    payload(base)->~T();
  }
};

// A counted reference to a resource of type T: a smart pointer whose copies
// keep the resource and whose destruction releases it.
template <class T>
class Res {
 public:
  Res() = default;
  Res(const Res& o) : base_(o.base_) {
    if (base_) enif_keep_resource(base_);
  }
  Res(Res&& o) noexcept : base_(std::exchange(o.base_, nullptr)) {}
  Res& operator=(Res o) noexcept {
    std::swap(base_, o.base_);
    return *this;
  }
  ~Res() {
    if (base_) enif_release_resource(base_);
  }

  // Takes over a reference the caller already owns.
  static Res adopt(void* base) {
    Res r;
    r.base_ = base;
    return r;
  }
  // Keeps a new reference to `base`.
  static Res share(void* base) {
    enif_keep_resource(base);
    return adopt(base);
  }

  explicit operator bool() const { return base_ != nullptr; }
  T* get() const { return base_ ? ResourceType<T>::payload(base_) : nullptr; }
  T& operator*() const { return *get(); }
  T* operator->() const { return get(); }
  void* raw() const { return base_; }

  // An empty handle panics: the VM must never see a null resource.
  Term term(Env env) const {
    if (base_ == nullptr) panic("empty resource handle");
    return enif_make_resource(env.raw, base_);
  }

 private:
  void* base_ = nullptr;
};

// Makes a new resource of type T; a type the load did not open panics.
template <class T, class... A>
Res<T> make_resource(A&&... args) {
  ErlNifResourceType* type = ResourceType<T>::handle;
  if (type == nullptr) panic("resource type not open");
  void* base = enif_alloc_resource(type, ResourceType<T>::alloc_size());
  if (base == nullptr) throw std::bad_alloc();
  ResourceType<T>::constructed(base) = false;
  Res<T> owner = Res<T>::adopt(base);  // released (without ~T) if the constructor throws
  new (ResourceType<T>::payload(base)) T(std::forward<A>(args)...);
  ResourceType<T>::constructed(base) = true;
  return owner;
}

// ---------------------------------------------------------------------------
// Binaries

// An owned VM binary being filled; becomes a term with into_term.
class Binary {
 public:
  // An empty optional when the VM refuses the allocation.
  static std::optional<Binary> try_alloc(size_t size) {
    Binary b;
    if (!enif_alloc_binary(size, &b.bin_)) return std::nullopt;
    b.owned_ = true;
    return b;
  }
  // Panics when the VM refuses the allocation.
  static Binary alloc(size_t size) {
    auto b = try_alloc(size);
    if (!b) panic("binary alloc");
    return std::move(*b);
  }

  Binary(Binary&& o) noexcept : bin_(o.bin_), owned_(std::exchange(o.owned_, false)) {}
  Binary& operator=(Binary&&) = delete;
  Binary(const Binary&) = delete;
  ~Binary() {
    if (owned_) enif_release_binary(&bin_);
  }

  uint8_t* data() { return bin_.data; }
  size_t size() const { return bin_.size; }
  std::span<uint8_t> span() { return {bin_.data, bin_.size}; }

  Term into_term(Env env) {
    owned_ = false;
    return enif_make_binary(env.raw, &bin_);
  }

 private:
  Binary() = default;
  ErlNifBinary bin_{};
  bool owned_ = false;
};

// A new binary term holding a copy of `bytes`; a refused allocation panics.
inline Result<Term> binary_from_bytes_or_error(Env env, Bytes bytes, std::string_view label);
inline Term binary_from_bytes(Env env, Bytes bytes) {
  Result<Term> t = binary_from_bytes_or_error(env, bytes, "binary");
  if (!t.ok()) panic(t.error());
  return t.value();
}

// A new binary term holding the bytes of `text`; a refused allocation panics.
inline Term binary_from_text(Env env, std::string_view text) {
  return binary_from_bytes(env, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Raises the pair {atom, <<text>>} instead of answering.
[[noreturn]] inline void raise_tagged(Env env, Raw atom, std::string_view text) {
  throw Failure::raise_term(enif_make_tuple2(env.raw, atom, binary_from_text(env, text)));
}

// As binary_from_bytes, but a refused allocation is the text "<label>: binary alloc".
inline Result<Term> binary_from_bytes_or_error(Env env, Bytes bytes, std::string_view label) {
  auto b = Binary::try_alloc(bytes.size());
  if (!b) return error(std::string(label) + ": binary alloc");
  if (!bytes.empty()) std::memcpy(b->data(), bytes.data(), bytes.size());
  return b->into_term(env);
}

// 8 little-endian bytes per value, in order.
inline Result<Term> binary_from_u64s(Env env, std::span<const uint64_t> values, std::string_view label) {
  if (values.size() > SIZE_MAX / 8) return error(std::string(label) + ": binary alloc");
  auto b = Binary::try_alloc(values.size() * 8);
  if (!b) return error(std::string(label) + ": binary alloc");
  store_u64s_le(values, b->data());
  return b->into_term(env);
}

// ---------------------------------------------------------------------------
// Decoding: one Decoder per parameter type; false means the wrong shape. A
// decoder may add a check of the decoded value that runs once every argument
// has decoded (detail::Checked below): an argument type whose use has a
// precondition carries it, so no entry can forget it.

template <class T>
struct Decoder;

template <class T>
concept Decodable = requires(ErlNifEnv* env, Raw t, T& out) {
  { Decoder<T>::decode(env, t, out) } -> std::same_as<bool>;
};

template <class T>
  requires(std::unsigned_integral<T> && !std::same_as<T, bool>)
struct Decoder<T> {
  static bool decode(ErlNifEnv* env, Raw t, T& out) {
    if constexpr (sizeof(T) == 8) {
      ErlNifUInt64 v;
      if (!enif_get_uint64(env, t, &v)) return false;
      out = static_cast<T>(v);
    } else {
      unsigned v;
      if (!enif_get_uint(env, t, &v)) return false;
      if (v > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
};

template <class T>
  requires(std::signed_integral<T>)
struct Decoder<T> {
  static bool decode(ErlNifEnv* env, Raw t, T& out) {
    if constexpr (sizeof(T) == 8) {
      ErlNifSInt64 v;
      if (!enif_get_int64(env, t, &v)) return false;
      out = static_cast<T>(v);
    } else {
      int v;
      if (!enif_get_int(env, t, &v)) return false;
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
};

template <>
struct Decoder<double> {
  static bool decode(ErlNifEnv* env, Raw t, double& out) { return enif_get_double(env, t, &out) != 0; }
};

// Exactly the atom true or the atom false.
template <>
struct Decoder<bool> {
  static bool decode(ErlNifEnv*, Raw t, bool& out) {
    if (t == builtin_atoms[kTrue]) {
      out = true;
      return true;
    }
    if (t == builtin_atoms[kFalse]) {
      out = false;
      return true;
    }
    return false;
  }
};

template <>
struct Decoder<Atom> {
  static bool decode(ErlNifEnv* env, Raw t, Atom& out) {
    if (!enif_is_atom(env, t)) return false;
    out.term = t;
    return true;
  }
};

// Any term, undecoded.
template <>
struct Decoder<Term> {
  static bool decode(ErlNifEnv*, Raw t, Term& out) {
    out = t;
    return true;
  }
};

// A binary of whole bytes, read in place.
template <>
struct Decoder<Bytes> {
  static bool decode(ErlNifEnv* env, Raw t, Bytes& out) {
    ErlNifBinary bin;
    if (!enif_inspect_binary(env, t, &bin)) return false;
    out = Bytes(bin.data, bin.size);
    return true;
  }
};

// A text: a binary of valid UTF-8, copied.
template <>
struct Decoder<std::string> {
  static bool decode(ErlNifEnv* env, Raw t, std::string& out) {
    ErlNifBinary bin;
    if (!enif_inspect_binary(env, t, &bin)) return false;
    if (!base::utf8_valid({bin.data, bin.size})) return false;
    out.assign(reinterpret_cast<const char*>(bin.data), bin.size);
    return true;
  }
};

// A proper list; an improper tail panics.
template <class T>
struct Decoder<std::vector<T>> {
  // A byte vector answers as a binary, so as an argument it would not read
  // back what it answers: bytes arrive as nif::Bytes.
  static_assert(!std::is_same_v<T, uint8_t>, "decode bytes as nif::Bytes, not std::vector<uint8_t>");
  static bool decode(ErlNifEnv* env, Raw t, std::vector<T>& out) {
    if (!enif_is_list(env, t)) return false;
    out.clear();
    Raw head, tail = t;
    while (enif_get_list_cell(env, tail, &head, &tail)) {
      T v{};
      if (!Decoder<T>::decode(env, head, v)) return false;
      out.push_back(std::move(v));
    }
    if (!enif_is_empty_list(env, tail)) panic("improper list");
    return true;
  }
};

template <class... Ts>
struct Decoder<std::tuple<Ts...>> {
  static bool decode(ErlNifEnv* env, Raw t, std::tuple<Ts...>& out) {
    int arity = 0;
    const Raw* elems = nullptr;
    if (!enif_get_tuple(env, t, &arity, &elems) || arity != static_cast<int>(sizeof...(Ts))) return false;
    return decode_elems(env, elems, out, std::index_sequence_for<Ts...>{});
  }

 private:
  template <size_t... I>
  static bool decode_elems(ErlNifEnv* env, const Raw* elems, std::tuple<Ts...>& out, std::index_sequence<I...>) {
    return (Decoder<Ts>::decode(env, elems[I], std::get<I>(out)) && ...);
  }
};

// A resource of type T, held until the call ends.
template <class T>
struct Decoder<Res<T>> {
  static bool decode(ErlNifEnv* env, Raw t, Res<T>& out) {
    ErlNifResourceType* type = ResourceType<T>::handle;
    if (type == nullptr) return false;
    void* base = nullptr;
    if (!enif_get_resource(env, t, type, &base)) return false;
    if (!ResourceType<T>::constructed(base)) return false;
    out = Res<T>::share(base);
    return true;
  }
};

// ---------------------------------------------------------------------------
// The decoding work of an argument, weighed before it is done.
//
// A normal scheduler must be handed back within about a millisecond, and
// decoding walks every cell of a list and copies and checks every byte of a
// text. So before a normal-scheduler call decodes, its arguments are weighed
// in units of about one list cell's decoding (a cell, or kTextBytesPerUnit
// bytes of text); a call heavier than kNormalDecodeUnits moves, with the same
// argument terms, to a dirty CPU scheduler and decodes there. Weighing stops
// at the bound, so it costs at most the bound itself; types that decode in
// constant time weigh nothing.

inline constexpr uint64_t kNormalDecodeUnits = uint64_t{1} << 14;
inline constexpr uint64_t kTextBytesPerUnit = 64;

template <class T>
struct Weigh {
  static constexpr bool kWeighs = false;
  static uint64_t of(ErlNifEnv*, Raw, uint64_t) { return 0; }
};

template <>
struct Weigh<std::string> {
  static constexpr bool kWeighs = true;
  static uint64_t of(ErlNifEnv* env, Raw t, uint64_t) {
    ErlNifBinary bin;
    if (!enif_inspect_binary(env, t, &bin)) return 0;
    return bin.size / kTextBytesPerUnit;
  }
};

// Cells walked until the weight passes `bound`; the elements weighed as
// their own type.
template <class T>
struct Weigh<std::vector<T>> {
  static constexpr bool kWeighs = true;
  static uint64_t of(ErlNifEnv* env, Raw t, uint64_t bound) {
    uint64_t used = 0;
    Raw head, tail = t;
    while (used <= bound && enif_get_list_cell(env, tail, &head, &tail)) {
      used += 1;
      if constexpr (Weigh<T>::kWeighs) used += Weigh<T>::of(env, head, bound - std::min(used, bound));
    }
    return used;
  }
};

template <class... Ts>
struct Weigh<std::tuple<Ts...>> {
  static constexpr bool kWeighs = (Weigh<Ts>::kWeighs || ...);
  static uint64_t of(ErlNifEnv* env, Raw t, uint64_t bound) {
    int arity = 0;
    const Raw* elems = nullptr;
    if (!enif_get_tuple(env, t, &arity, &elems) || arity != static_cast<int>(sizeof...(Ts))) return 0;
    return sum(env, elems, bound, std::index_sequence_for<Ts...>{});
  }

 private:
  template <size_t... I>
  static uint64_t sum(ErlNifEnv* env, const Raw* elems, uint64_t bound, std::index_sequence<I...>) {
    uint64_t used = 0;
    ((used += used <= bound ? Weigh<Ts>::of(env, elems[I], bound - used) : 0), ...);
    return used;
  }
};

// Whether decoding `t` as a T is more work than a normal scheduler takes.
template <class T>
bool too_heavy_for_normal(Env env, Term t) {
  if constexpr (!Weigh<T>::kWeighs) {
    return false;
  } else {
    return Weigh<T>::of(env.raw, t, kNormalDecodeUnits) > kNormalDecodeUnits;
  }
}

// Whether the calling thread is a normal scheduler.
inline bool on_normal_scheduler() { return enif_thread_type() == ERL_NIF_THR_NORMAL_SCHEDULER; }

// ---------------------------------------------------------------------------
// Encoding: one Encoder per answer type.

template <class T>
struct Encoder;

template <class T>
Raw encode(Env env, T&& v) {
  return Encoder<std::decay_t<T>>::encode(env, std::forward<T>(v));
}

template <class T>
  requires(std::unsigned_integral<T> && !std::same_as<T, bool>)
struct Encoder<T> {
  static Raw encode(Env env, T v) {
    if constexpr (sizeof(T) <= 4) {
      return enif_make_uint(env.raw, v);
    } else {
      return enif_make_uint64(env.raw, v);
    }
  }
};

template <class T>
  requires(std::signed_integral<T>)
struct Encoder<T> {
  static Raw encode(Env env, T v) {
    if constexpr (sizeof(T) <= 4) {
      return enif_make_int(env.raw, v);
    } else {
      return enif_make_int64(env.raw, v);
    }
  }
};

template <>
struct Encoder<double> {
  // The VM has no NaN or infinity; such an answer is a fault of the body, not
  // of the caller's arguments, so it panics instead of raising badarg.
  static Raw encode(Env env, double v) {
    if (!std::isfinite(v)) panic("non-finite float answer");
    return enif_make_double(env.raw, v);
  }
};

// A 32-bit float answers as the widened double.
template <>
struct Encoder<float> {
  static Raw encode(Env env, float v) { return Encoder<double>::encode(env, static_cast<double>(v)); }
};

template <>
struct Encoder<bool> {
  static Raw encode(Env, bool v) { return builtin_atoms[v ? kTrue : kFalse]; }
};

template <>
struct Encoder<Atom> {
  static Raw encode(Env, Atom a) { return a.term; }
};

// The term form: the body built the answer itself.
template <>
struct Encoder<Term> {
  static Raw encode(Env, Term t) { return t; }
};

template <>
struct Encoder<ForeignTerm> {
  static Raw encode(Env env, ForeignTerm t) { return enif_make_copy(env.raw, t.term); }
};

template <>
struct Encoder<Binary> {
  static Raw encode(Env env, Binary b) { return b.into_term(env); }
};

// Byte buffers and texts answer as binaries.
template <>
struct Encoder<std::vector<uint8_t>> {
  static Raw encode(Env env, const std::vector<uint8_t>& v) { return binary_from_bytes(env, v); }
};
template <>
struct Encoder<std::string_view> {
  static Raw encode(Env env, std::string_view s) {
    return binary_from_text(env, s);
  }
};
template <>
struct Encoder<std::string> {
  static Raw encode(Env env, const std::string& s) { return Encoder<std::string_view>::encode(env, s); }
};

// Any other vector answers as a list.
template <class T>
struct Encoder<std::vector<T>> {
  static Raw encode(Env env, const std::vector<T>& v) {
    std::vector<Raw> terms;
    terms.reserve(v.size());
    for (const T& e : v) terms.push_back(Encoder<T>::encode(env, e));
    return enif_make_list_from_array(env.raw, terms.data(), static_cast<unsigned>(terms.size()));
  }
};

template <class... Ts>
struct Encoder<std::tuple<Ts...>> {
  static Raw encode(Env env, std::tuple<Ts...> t) {
    return std::apply(
        [&](auto&&... e) {
          std::array<Raw, sizeof...(Ts)> terms{nif::encode(env, std::move(e))...};
          return enif_make_tuple_from_array(env.raw, terms.data(), static_cast<unsigned>(terms.size()));
        },
        std::move(t));
  }
};

template <class A, class B>
struct Encoder<std::pair<A, B>> {
  static Raw encode(Env env, std::pair<A, B> p) {
    Raw a = nif::encode(env, std::move(p.first));
    Raw b = nif::encode(env, std::move(p.second));
    return enif_make_tuple2(env.raw, a, b);
  }
};

// Absent answers as nil.
template <class T>
struct Encoder<std::optional<T>> {
  static Raw encode(Env env, std::optional<T> v) {
    if (!v) return builtin_atoms[kNil];
    return nif::encode(env, std::move(*v));
  }
};

template <class T>
struct Encoder<Res<T>> {
  static Raw encode(Env env, const Res<T>& r) { return r.term(env); }
};

// The ok form.
template <class T>
struct Encoder<Result<T>> {
  static Raw encode(Env env, Result<T> r) {
    if (r.ok()) {
      Raw v = nif::encode(env, std::move(r.value()));
      return enif_make_tuple2(env.raw, builtin_atoms[kOk], v);
    }
    const std::string& text = r.error();
    return enif_make_tuple2(env.raw, builtin_atoms[kError], binary_from_text(env, text));
  }
};

template <>
struct Encoder<Continuation> {
  static Raw encode(Env env, const Continuation& c) {
    if (const Term* t = std::get_if<Term>(&c.state())) return t->raw;
    return std::get<Reschedule>(c.state()).carry_out(env.raw);
  }
};

// ---------------------------------------------------------------------------
// The entry

namespace detail {

template <class F>
struct Signature;

template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Ret = R;
  using Params = std::tuple<A...>;
};

template <class Params>
struct DropEnv {
  using type = Params;
  static constexpr bool takes_env = false;
};
template <class... Rest>
struct DropEnv<std::tuple<Env, Rest...>> {
  using type = std::tuple<Rest...>;
  static constexpr bool takes_env = true;
};

template <class Tuple>
struct Stored;
template <class... A>
struct Stored<std::tuple<A...>> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};

template <auto Fn>
struct EntryTraits {
  using Sig = Signature<decltype(Fn)>;
  using Drop = DropEnv<typename Sig::Params>;
  using Args = typename Stored<typename Drop::type>::type;
  static constexpr unsigned arity = std::tuple_size_v<Args>;
};

template <class Args, size_t... I>
bool decode_args([[maybe_unused]] ErlNifEnv* env, [[maybe_unused]] const Raw argv[], [[maybe_unused]] Args& args,
                 std::index_sequence<I...>) {
  return (Decoder<std::tuple_element_t<I, Args>>::decode(env, argv[I], std::get<I>(args)) && ...);
}

// A decoder may also check its decoded value once every argument has its
// shape: check(env, value) throws a Failure to end the call. A wrong shape
// anywhere therefore still answers badarg before any such check runs.
template <class T>
concept Checked = requires(Env env, const T& value) { Decoder<T>::check(env, value); };

template <class Args, size_t... I>
void check_args([[maybe_unused]] Env env, [[maybe_unused]] const Args& args, std::index_sequence<I...>) {
  (
      [&] {
        using T = std::tuple_element_t<I, Args>;
        if constexpr (Checked<T>) Decoder<T>::check(env, std::get<I>(args));
      }(),
      ...);
}

template <class Args, size_t... I>
bool args_too_heavy([[maybe_unused]] ErlNifEnv* env, [[maybe_unused]] const Raw argv[], std::index_sequence<I...>) {
  uint64_t used = 0;
  ((used += used <= kNormalDecodeUnits
                ? Weigh<std::tuple_element_t<I, Args>>::of(env, argv[I], kNormalDecodeUnits - used)
                : 0),
   ...);
  return used > kNormalDecodeUnits;
}

template <class Args>
inline constexpr bool kArgsWeigh = Weigh<Args>::kWeighs;

// The call a body runs in, so that it can move itself to a dirty scheduler
// with the terms it was called with.
struct CallFrame {
  const char* name;
  EntryFn fn;
  int argc;
  const Raw* argv;
};
inline thread_local const CallFrame* current_call = nullptr;

class CallScope {
 public:
  explicit CallScope(const CallFrame* f) : saved_(std::exchange(current_call, f)) {}
  ~CallScope() { current_call = saved_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const CallFrame* saved_;
};

// The name each entry is registered under, for the schedulers it moves to.
template <auto Fn>
inline const char* entry_name = "nif";

inline Raw raise_panicked(ErlNifEnv* env, const char* what) {
  std::fprintf(stderr, "[nif] nif_panicked: %s\n", what);
  Raw atom;
  try {
    atom = builtin_atoms[kNifPanicked];
  } catch (...) {
    atom = enif_make_atom(env, "nif_panicked");
  }
  return enif_raise_exception(env, atom);
}

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// A refused allocation: the ok form answers it as an error, as it answers
// every other failure the caller's request met; other forms have no error to
// answer and raise nif_panicked. The answer is made of little memory, and a
// failure to make it panics too.
template <class R>
Raw out_of_memory(ErlNifEnv* env, const char* what) {
  if constexpr (IsResult<R>::value) {
    try {
      return enif_make_tuple2(env, builtin_atoms[kError],
                              binary_from_text(Env{env}, std::string("out of memory: ") + what));
    } catch (const std::exception&) {
    }
  }
  return raise_panicked(env, what);
}

}  // namespace detail

template <auto Fn>
inline constexpr unsigned arity_of = detail::EntryTraits<Fn>::arity;

// The function the VM calls for the NIF whose body is Fn.
template <auto Fn>
Raw entry(ErlNifEnv* env, int argc, const Raw argv[]) {
  using Traits = detail::EntryTraits<Fn>;
  using Args = typename Traits::Args;
  try {
    Raw out;
    {
      if constexpr (detail::kArgsWeigh<Args>) {
        if (argc == static_cast<int>(Traits::arity) && on_normal_scheduler() &&
            detail::args_too_heavy<Args>(env, argv, std::make_index_sequence<Traits::arity>{})) {
          return enif_schedule_nif(env, detail::entry_name<Fn>, ERL_NIF_DIRTY_JOB_CPU_BOUND, &entry<Fn>, argc, argv);
        }
      }
      const detail::CallFrame frame{detail::entry_name<Fn>, &entry<Fn>, argc, argv};
      const detail::CallScope scope(&frame);
      Args args{};  // holds decoded resources until the call ends
      if (argc != static_cast<int>(Traits::arity) ||
          !detail::decode_args(env, argv, args, std::make_index_sequence<Traits::arity>{})) {
        return enif_make_badarg(env);
      }
      Env e{env};
      detail::check_args(e, args, std::make_index_sequence<Traits::arity>{});
      auto call = [&]() -> decltype(auto) {
        if constexpr (Traits::Drop::takes_env) {
          return std::apply([&](auto&... a) -> decltype(auto) { return Fn(e, a...); }, args);
        } else {
          return std::apply([&](auto&... a) -> decltype(auto) { return Fn(a...); }, args);
        }
      };
      using Ret = typename Traits::Sig::Ret;
      if constexpr (std::is_void_v<Ret>) {
        call();
        out = enif_make_tuple(env, 0);
      } else {
        out = encode(e, call());
      }
    }
    return out;
  } catch (const Failure& f) {
    try {
      return f.carry_out(env);
    } catch (const std::exception& e) {
      return detail::raise_panicked(env, e.what());
    }
  } catch (const Reschedule& r) {
    return r.carry_out(env);
  } catch (const std::bad_alloc& e) {
    return detail::out_of_memory<typename Traits::Sig::Ret>(env, e.what());
  } catch (const std::length_error& e) {
    // A size past what a container can hold: a refused allocation too.
    return detail::out_of_memory<typename Traits::Sig::Ret>(env, e.what());
  } catch (const std::exception& e) {
    return detail::raise_panicked(env, e.what());
  } catch (...) {
    return detail::raise_panicked(env, "unknown panic");
  }
}

// Moves the running call to a dirty scheduler of kind `flags` (kDirtyCpu or
// kDirtyIo), where it starts again with the same argument terms; does
// nothing on a dirty scheduler. It throws the outcome request, so a body
// calls it before it has changed anything: on a normal scheduler for work
// that grows with its input.
inline void run_dirty(unsigned flags) {
  const detail::CallFrame* f = detail::current_call;
  if (f == nullptr) panic("run_dirty outside a NIF call");
  if (!on_normal_scheduler()) return;
  throw Reschedule{f->name, flags, f->fn, std::vector<Raw>(f->argv, f->argv + f->argc)};
}

// Reschedules the NIF whose body is Fn with `args`.
template <auto Fn>
Reschedule reschedule(const char* name, unsigned flags, std::vector<Raw> args) {
  return Reschedule{name, flags, &entry<Fn>, std::move(args)};
}

template <auto Fn>
struct FuncRegistrar {
  FuncRecord rec;
  FuncRegistrar(const char* name, unsigned flags) : rec{name, arity_of<Fn>, flags, &entry<Fn>, nullptr} {
    detail::entry_name<Fn> = name;
    detail::push(detail::func_head, &rec);
  }
};

template <class T>
struct ResourceRegistrar {
  static_assert(std::is_nothrow_destructible_v<T>, "a resource payload's destructor runs in the VM and must not throw");
  ResourceRecord rec;
  explicit ResourceRegistrar(const char* name)
      : rec{name, &ResourceType<T>::destroy, &ResourceType<T>::handle, nullptr} {
    ResourceType<T>::name = name;
    detail::push(detail::resource_head, &rec);
  }
};

// ---------------------------------------------------------------------------
// Init and load

namespace detail {

inline ErlNifEntry& entry_record() {
  static ErlNifEntry e{};
  return e;
}
inline std::vector<ErlNifFunc>& func_table() {
  static std::vector<ErlNifFunc> t;
  return t;
}
inline int (*&load_hook())(ErlNifEnv*) {
  static int (*hook)(ErlNifEnv*) = nullptr;
  return hook;
}

// Opens every registered resource type, then runs the library's own hook.
// Answers 1 at the first refusal; nothing escapes into the VM.
inline int load(ErlNifEnv* env, void**, Raw) {
  try {
    for (ResourceRecord* r : registered_resources()) {
      ErlNifResourceTypeInit init{};
      init.dtor = r->dtor;
      init.members = 1;
      ErlNifResourceFlags tried;
      ErlNifResourceType* t = enif_open_resource_type_x(env, r->name, &init, ERL_NIF_RT_CREATE, &tried);
      if (t == nullptr) return 1;
      *r->handle = t;
    }
    int (*hook)(ErlNifEnv*) = load_hook();
    return hook != nullptr ? hook(env) : 0;
  } catch (const std::exception& e) {
    // The VM only reports a failed load; say why.
    std::fprintf(stderr, "[nif] load failed: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "[nif] load failed\n");
    return 1;
  }
}

inline void build_entry(const char* module, int (*hook)(ErlNifEnv*)) {
  load_hook() = hook;
  std::vector<ErlNifFunc>& table = func_table();
  table.clear();
  for (FuncRecord* r : registered_functions()) {
    ErlNifFunc f{};
    f.name = r->name;
    f.arity = r->arity;
    f.fptr = r->fn;
    f.flags = r->flags;
    table.push_back(f);
  }
  ErlNifEntry& e = entry_record();
  e = ErlNifEntry{};
  e.major = 2;
  e.minor = 15;
  e.name = module;
  e.num_of_funcs = static_cast<int>(table.size());
  e.funcs = table.data();
  e.load = &load;
  e.reload = nullptr;
  e.upgrade = nullptr;
  e.unload = nullptr;
  e.vm_variant = "beam.vanilla";
  e.options = 0;
  e.sizeof_ErlNifResourceTypeInit = sizeof(ErlNifResourceTypeInit);
}

// The ErlNifEntry of the library: interface 2.15 on the vanilla VM. Built on
// the first call only: the VM keeps pointers into the table, and nif_init may
// be called again while the VM runs (moventa asks the engine library's for
// its module name), so a later call must not rewrite what the VM reads.
inline ErlNifEntry* init(const char* module, int (*hook)(ErlNifEnv*)) {
  static std::once_flag built;
  std::call_once(built, [module, hook] { build_entry(module, hook); });
  return &entry_record();
}

}  // namespace detail
}  // namespace nif

#define KORVEL_NIF_CAT2(a, b) a##b
#define KORVEL_NIF_CAT(a, b) KORVEL_NIF_CAT2(a, b)

// Registers `fn` as the NIF `name_str` (arity from its signature).
#define KORVEL_NIF_AS(name_str, fn, flags) \
  static ::nif::FuncRegistrar<&fn> KORVEL_NIF_CAT(korvel_nif_reg_, __COUNTER__){name_str, flags}

// Registers `fn` as the NIF of the same name.
#define KORVEL_NIF(fn, flags) KORVEL_NIF_AS(#fn, fn, flags)

// Registers the resource type T under `vm_name`.
#define KORVEL_RESOURCE(T, vm_name) \
  static ::nif::ResourceRegistrar<T> KORVEL_NIF_CAT(korvel_res_reg_, __COUNTER__) { vm_name }

// Defines the library's nif_init for `module`; `hook` (or nullptr) runs at the
// end of a successful load and answers the load's result.
#define KORVEL_NIF_INIT(module, hook)                                              \
  extern "C" __attribute__((visibility("default"))) ErlNifEntry* nif_init(void) { \
    return ::nif::detail::init(module, hook);                                      \
  }
