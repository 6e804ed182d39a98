// A NIF library built only for tests: every argument kind, result form and
// failure kind of the binding layer, reachable from ExUnit through the VM.
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "nif_bind/nif_bind.hpp"

namespace {

using nif::Bytes;
using nif::Env;
using nif::Res;
using nif::Result;
using nif::Term;

// Atoms no other code makes: a test can see that loading creates none of them.
nif::AtomGroup<2> probe_atoms{{"nif_bind_probe_alpha", "nif_bind_probe_beta"}};
nif::AtomGroup<5> kind_atoms{{"bad_arg", "atom_answer", "raise_atom", "raise_term", "error_term"}};

std::atomic<long> live_counters{0};

struct Counter {
  explicit Counter(uint64_t v) : value(v) { live_counters.fetch_add(1); }
  ~Counter() { live_counters.fetch_sub(1); }
  std::atomic<uint64_t> value;
};
KORVEL_RESOURCE(Counter, "nif_bind_test::Counter");

struct Other {
  int unused = 0;
};
KORVEL_RESOURCE(Other, "nif_bind_test::Other");

// A payload whose constructor fails: the VM's destructor call must not run ~T.
struct Refuser {
  Refuser() { throw std::runtime_error("refuser: constructor refused"); }
};
KORVEL_RESOURCE(Refuser, "nif_bind_test::Refuser");

// --- argument kinds, each answered back in the bare form
uint64_t echo_u64(uint64_t v) { return v; }
uint32_t echo_u32(uint32_t v) { return v; }
int64_t echo_i64(int64_t v) { return v; }
double echo_f64(double v) { return v; }
float echo_f32(double v) { return static_cast<float>(v); }
bool echo_bool(bool v) { return v; }
Term echo_bytes(Env env, Bytes b) { return nif::binary_from_bytes(env, b); }
std::string echo_text(std::string s) { return s; }
nif::Atom echo_atom(nif::Atom a) { return a; }
uint64_t sum_list(std::vector<uint64_t> v) {
  uint64_t s = 0;
  for (uint64_t x : v) s += x;
  return s;
}
std::tuple<std::vector<uint8_t>, uint64_t> swap_pair(std::tuple<uint64_t, Bytes> t) {
  Bytes b = std::get<1>(t);
  return {std::vector<uint8_t>(b.begin(), b.end()), std::get<0>(t)};
}
std::vector<std::pair<uint64_t, int64_t>> pairs(std::vector<std::tuple<uint64_t, int64_t>> in) {
  std::vector<std::pair<uint64_t, int64_t>> out;
  for (auto& [a, b] : in) out.emplace_back(a, b);
  return out;
}

// --- result forms
Result<uint64_t> ok_form(uint64_t v) {
  if (v == 0) return nif::error("zero: refused");
  return v * 2;
}
Result<nif::Unit> ok_unit() { return nif::Unit{}; }
nif::Unit bare_unit() { return {}; }
Term term_form(Env env, Term t) { return enif_make_tuple2(env.raw, probe_atoms[1], t); }
std::optional<std::vector<uint64_t>> nil_or_list(uint64_t n) {
  if (n == 0) return std::nullopt;
  return std::vector<uint64_t>(n, 7);
}
nif::ForeignTerm foreign_term(uint64_t v) {
  // Built in a process-independent environment; the layer copies it back.
  static thread_local ErlNifEnv* scratch = nullptr;
  if (scratch == nullptr) scratch = enif_alloc_env();
  enif_clear_env(scratch);
  return {scratch, enif_make_tuple2(scratch, enif_make_uint64(scratch, v), enif_make_uint64(scratch, v + 1))};
}

// Continuation form: counts down by rescheduling itself.
nif::Continuation countdown(Env env, uint64_t n, uint64_t hops);
nif::Continuation countdown(Env env, uint64_t n, uint64_t hops) {
  if (n == 0) return nif::Continuation::done(enif_make_tuple2(env.raw, probe_atoms[0], enif_make_uint64(env.raw, hops)));
  return nif::Continuation::again(nif::reschedule<&countdown>(
      "countdown", nif::kNormal, {enif_make_uint64(env.raw, n - 1), enif_make_uint64(env.raw, hops + 1)}));
}

// --- failure kinds, chosen by atom
Term fail(Env env, nif::Atom kind) {
  using nif::Failure;
  if (kind == kind_atoms[0]) throw Failure::bad_arg();
  if (kind == kind_atoms[1]) throw Failure::atom_answer("refused");
  if (kind == kind_atoms[2]) throw Failure::raise_atom("over_budget");
  if (kind == kind_atoms[3]) throw Failure::raise_term(enif_make_tuple2(env.raw, probe_atoms[0], enif_make_uint(env.raw, 1)));
  if (kind == kind_atoms[4]) throw Failure::error_term(enif_make_uint(env.raw, 42));
  throw Failure::bad_arg();
}

Term panic_now() { throw std::runtime_error("intentional panic"); }
uint64_t panic_plain() { throw 17; }  // not even an exception object
nif::Unit panic_long_atom() { throw nif::Failure::raise_atom(std::string(300, 'a')); }
Term panic_alloc() { throw std::bad_alloc(); }
Res<Counter> empty_resource() { return {}; }
double nan_answer(uint64_t which) { return which == 0 ? std::nan("") : 1.0 / 0.0; }

// --- resources
Res<Counter> counter_new(uint64_t v) { return nif::make_resource<Counter>(v); }
uint64_t counter_get(Res<Counter> c) { return c->value.load(); }
uint64_t counter_add(Res<Counter> c, uint64_t d) { return c->value.fetch_add(d) + d; }
int64_t counters_live() { return live_counters.load(); }
Res<Other> other_new() { return nif::make_resource<Other>(); }
Res<Refuser> refuser_new() { return nif::make_resource<Refuser>(); }

// --- an argument type with a check: a gate that is shut raises
// {gate_shut, <<Name>>} once every argument has decoded
struct Gate {
  explicit Gate(std::string n) : name(std::move(n)) {}
  std::string name;
  std::atomic<bool> shut{false};
};
KORVEL_RESOURCE(Gate, "nif_bind_test::Gate");

nif::AtomGroup<1> gate_atoms{{"gate_shut"}};

struct OpenGate {
  Res<Gate> gate;
};

Res<Gate> gate_new(std::string name) { return nif::make_resource<Gate>(std::move(name)); }
bool gate_shut(Res<Gate> g) { return g->shut.exchange(true); }
std::tuple<std::string, uint64_t> gate_pass(OpenGate g, uint64_t n) { return {g.gate->name, n}; }

// --- raise helpers
nif::Unit raise_tagged_text(Env env, std::string text) { nif::raise_tagged(env, probe_atoms[1], text); }
Term text_binary(Env env, std::string text) { return nif::binary_from_text(env, text); }

// --- binary helpers
Result<Term> bin_from_u64s(Env env, std::vector<uint64_t> v) { return nif::binary_from_u64s(env, v, "bin_from_u64s"); }
std::vector<uint64_t> u64s_from_bin(Bytes b) { return nif::u64s_from_binary(b); }
Result<Term> bin_or_error(Env env, uint64_t size) {
  // A size the VM cannot give: the helper must answer its text, not abort.
  auto b = nif::Binary::try_alloc(size);
  if (!b) return nif::error("bin_or_error: binary alloc");
  std::memset(b->data(), 0, b->size());
  return b->into_term(env);
}

// --- where a normal-scheduler call decodes and runs
nif::AtomGroup<3> thread_atoms{{"normal", "dirty_cpu", "dirty_io"}};
Term thread_kind() {
  switch (enif_thread_type()) {
    case ERL_NIF_THR_NORMAL_SCHEDULER: return thread_atoms[0];
    case ERL_NIF_THR_DIRTY_CPU_SCHEDULER: return thread_atoms[1];
    default: return thread_atoms[2];
  }
}
std::tuple<Term, uint64_t> where_list(std::vector<std::tuple<uint64_t, std::vector<uint64_t>>> v) {
  uint64_t n = 0;
  for (const auto& e : v) n += 1 + std::get<1>(e).size();
  return {thread_kind(), n};
}
std::tuple<Term, uint64_t> where_text(std::string s) { return {thread_kind(), s.size()}; }
// Moves to a dirty I/O scheduler when `n` is above 10, on the terms it was given.
std::tuple<Term, uint64_t> where_moved(uint64_t n) {
  if (n > 10) nif::run_dirty(nif::kDirtyIo);
  return {thread_kind(), n};
}

// True when the group of probe atoms has been made in this library.
bool probe_atoms_made() { return probe_atoms.made(); }

}  // namespace

template <>
struct nif::Decoder<OpenGate> {
  static bool decode(ErlNifEnv* env, Raw t, OpenGate& out) { return Decoder<Res<Gate>>::decode(env, t, out.gate); }
  static void check(Env env, const OpenGate& g) {
    if (g.gate->shut.load()) nif::raise_tagged(env, gate_atoms[0], g.gate->name);
  }
};

KORVEL_NIF(echo_u64, nif::kNormal);
KORVEL_NIF(echo_u32, nif::kNormal);
KORVEL_NIF(echo_i64, nif::kNormal);
KORVEL_NIF(echo_f64, nif::kNormal);
KORVEL_NIF(echo_f32, nif::kNormal);
KORVEL_NIF(echo_bool, nif::kNormal);
KORVEL_NIF(echo_bytes, nif::kNormal);
KORVEL_NIF(echo_text, nif::kNormal);
KORVEL_NIF(echo_atom, nif::kNormal);
KORVEL_NIF(sum_list, nif::kDirtyCpu);
KORVEL_NIF(swap_pair, nif::kNormal);
KORVEL_NIF(pairs, nif::kNormal);
KORVEL_NIF(ok_form, nif::kNormal);
KORVEL_NIF(ok_unit, nif::kNormal);
KORVEL_NIF(bare_unit, nif::kNormal);
KORVEL_NIF(term_form, nif::kNormal);
KORVEL_NIF(nil_or_list, nif::kNormal);
KORVEL_NIF(foreign_term, nif::kNormal);
KORVEL_NIF(countdown, nif::kNormal);
KORVEL_NIF(fail, nif::kDirtyIo);
KORVEL_NIF(panic_now, nif::kNormal);
KORVEL_NIF(panic_plain, nif::kNormal);
KORVEL_NIF(panic_long_atom, nif::kNormal);
KORVEL_NIF(panic_alloc, nif::kNormal);
KORVEL_NIF(empty_resource, nif::kNormal);
KORVEL_NIF(nan_answer, nif::kNormal);
KORVEL_NIF(counter_new, nif::kNormal);
KORVEL_NIF(counter_get, nif::kNormal);
KORVEL_NIF(counter_add, nif::kNormal);
KORVEL_NIF(counters_live, nif::kNormal);
KORVEL_NIF(other_new, nif::kNormal);
KORVEL_NIF(refuser_new, nif::kNormal);
KORVEL_NIF(bin_from_u64s, nif::kNormal);
KORVEL_NIF(u64s_from_bin, nif::kNormal);
KORVEL_NIF(bin_or_error, nif::kDirtyCpu);
KORVEL_NIF(probe_atoms_made, nif::kNormal);
KORVEL_NIF(gate_new, nif::kNormal);
KORVEL_NIF(gate_shut, nif::kNormal);
KORVEL_NIF(gate_pass, nif::kNormal);
KORVEL_NIF(raise_tagged_text, nif::kNormal);
KORVEL_NIF(text_binary, nif::kNormal);
KORVEL_NIF(where_list, nif::kNormal);
KORVEL_NIF(where_text, nif::kNormal);
KORVEL_NIF(where_moved, nif::kNormal);

KORVEL_NIF_INIT("Elixir.NifBind.TestNative", nullptr)
