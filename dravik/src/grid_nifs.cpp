// The grid NIFs: engine sets for the C lend, grid put, the grid read that
// answers resource binaries over the lent run memory, the read-ahead, the
// fold, the wide-vector searches, the lend entry pair, and the logical view
// of a run's lines.
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/src/atoms.hpp"
#include "dravik/src/grid_lend.hpp"
#include "dravik/src/live_shard.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/grid/fold.hpp"
#include "orvane_engine/src/grid/grid_put.hpp"
#include "orvane_engine/src/grid/grid_read.hpp"
#include "orvane_engine/src/grid/logical.hpp"
#include "orvane_engine/src/grid/read_ahead.hpp"
#include "orvane_engine/src/grid/run_format.hpp"
#include "orvane_engine/src/vectors/wide_top_k.hpp"

namespace dravik {
namespace {

namespace grid = orvane_engine::grid;
namespace vectors = orvane_engine::vectors;
using nif::Res;

// The engines of the shards, in shard order. The pointers are borrowed, so `shards` must outlive
// them; the NIFs below take the vector by value and so hold it until they return.
std::vector<ShardEngine*> live_engines(nif::Env env, const std::vector<Res<ShardRes>>& shards) {
  std::vector<ShardEngine*> engines;
  for (const Res<ShardRes>& s : shards) engines.push_back(&engine_box_live(env, s->box));
  return engines;
}

// The {error, Text} answer, with the text as a binary. It serves refusals that an Erlang caller
// can match on, whereas a `values` that is not a proper list is thrown as a bad argument.
nif::Term error_term(nif::Env env, std::string_view text) {
  return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kError], nif::binary_from_text(env, text));
}

// The VM does not garbage-collect atoms made this way, so pass names from a fixed set, not text
// that came from a caller.
nif::Term atom(nif::Env env, const char* name) { return enif_make_atom(env.raw, name); }

// Empty for a term that is not an atom and for an atom with characters outside Latin-1, so the
// result can be compared with a name without a type check first. An atom has at most 255
// characters, which fit the buffer together with the closing zero.
std::string atom_text(ErlNifEnv* env, ERL_NIF_TERM t) {
  char buf[256];
  if (enif_get_atom(env, t, buf, sizeof buf, ERL_NIF_LATIN1) <= 0) return {};
  return buf;
}

// names[0] stands for `first`, so the table must hold last - first + 1 names in code order. With
// kSubtypes and 8 to 11, "vector" sits at index 2 and gives 10. 0 means no match, which works only
// while `first` is above 0.
int code_of(const std::string& name, const char* const* names, int first, int last) {
  for (int c = first; c <= last; ++c) {
    if (name == names[c - first]) return c;
  }
  return 0;
}

// Answers the set twice: as a resource term and as the plain address that grid_lend_c takes. The
// integer keeps nothing alive, so the caller must hold on to the term for as long as it uses the
// address.
std::tuple<nif::Term, uint64_t> grid_engine_set(nif::Env env, std::vector<Res<ShardRes>> shards) {
  // The engine itself is not needed here; the call is made only for its check, ahead of making the
  // set.
  for (const Res<ShardRes>& s : shards) (void)engine_box_live(env, s->box);
  Res<GridEngineSet> set = nif::make_resource<GridEngineSet>(std::move(shards));
  return {set.term(env), reinterpret_cast<uintptr_t>(set.get())};
}

// Puts a list of values and answers one term per value, in input order. A malformed value or src
// fails the whole call before grid_put runs, so nothing is written. An unknown subtype or dtype,
// or a payload of the wrong size, refuses just that value and the others go on.
nif::Term shard_owned_grid_put(nif::Env env, std::vector<Res<ShardRes>> shards, nif::Term values, nif::Bytes flags) {
  ErlNifEnv* e = env.raw;
  std::vector<ShardEngine*> engines = live_engines(env, shards);
  unsigned count = 0;
  if (!enif_get_list_length(e, values, &count)) throw nif::Failure::bad_arg();
  // This check also keeps flags[i] in range in the loop below, which runs exactly `count` times.
  if (flags.size() != count) {
    return error_term(env, "grid put: flags is " + std::to_string(flags.size()) + " B for " + std::to_string(count) +
                               " values (one byte per value)");
  }
  // The position in these tables is the code: kSubtypes starts at 8 and kDtypes at 1, so "bf16x4"
  // at index 4 is dtype 5. Inserting or moving a name shifts the codes after it, and the bounds
  // passed to code_of must follow the table lengths.
  static const char* const kSubtypes[] = {"column", "weight", "vector", "extent"};
  static const char* const kDtypes[] = {"u64",   "i64",   "f64",  "f32x2", "bf16x4",   "i32x2",     "u32x2",
                                        "i16x4", "u16x4", "u8x8", "mxfp4x16", "fp8e4m3x8", "e8m0x8"};
  std::vector<grid::GridPutValue> decoded;
  // One slot per input value; an empty string means the value was not refused.
  std::vector<std::string> refused(count);
  ERL_NIF_TERM head, tail = values;
  for (unsigned i = 0; enif_get_list_cell(e, tail, &head, &tail); ++i) {
    const ERL_NIF_TERM* f;
    int arity = 0;
    grid::GridPutValue v;
    ErlNifUInt64 id = 0;
    unsigned rows = 0, row_bytes = 0;
    ErlNifBinary payload;
    // Only the shape and the term types are judged here. The names are looked up further down, so
    // that an unknown one refuses its own value and not the call.
    if (!enif_get_tuple(e, head, &arity, &f) || arity != 7 || !enif_get_uint64(e, f[0], &id) || !enif_is_atom(e, f[1]) ||
        !enif_is_atom(e, f[2]) || !enif_get_uint(e, f[3], &rows) || !enif_get_uint(e, f[4], &row_bytes) ||
        !enif_inspect_binary(e, f[5], &payload)) {
      return error_term(env, "grid put: a value is not {id, subtype, dtype, rows, row_bytes, payload, src}");
    }
    const ERL_NIF_TERM* s;
    int sa = 0;
    ErlNifBinary bytes, path;
    ErlNifUInt64 off = 0, len = 0;
    bool ok = enif_get_tuple(e, f[6], &sa, &s);
    // The tuple size and the tag together pick the form of src. `ok` has to be tested first,
    // because `s` and `sa` are set only when f[6] is a tuple.
    if (ok && sa == 2 && atom_text(e, s[0]) == "binary" && enif_inspect_binary(e, s[1], &bytes)) {
      v.bytes = {bytes.data, bytes.size};
    } else if (ok && sa == 4 && atom_text(e, s[0]) == "customs" && enif_inspect_binary(e, s[1], &path) &&
               enif_get_uint64(e, s[2], &off) && enif_get_uint64(e, s[3], &len)) {
      v.customs = true;
      v.path.assign(reinterpret_cast<const char*>(path.data), path.size);
      v.offset = off;
      v.length = len;
    } else {
      return error_term(env, "grid put: src is {:binary, bytes} | {:customs, path, off, len}");
    }
    v.id = id;
    v.rows = rows;
    v.row_bytes = row_bytes;
    // Only the lowest bit counts: a flag byte of 3 sets presence, a flag byte of 2 does not.
    v.presence = (flags[i] & 1) != 0;
    const std::string sub = atom_text(e, f[1]), dt = atom_text(e, f[2]);
    v.subtype = static_cast<uint8_t>(code_of(sub, kSubtypes, 8, 11));
    v.dtype = static_cast<uint8_t>(code_of(dt, kDtypes, 1, 13));
    // The first check that fails gives the text, so a value with both an unknown subtype and an
    // unknown dtype reports the subtype.
    if (v.subtype == 0) {
      refused[i] = "grid put " + std::to_string(id) + ": unknown subtype :" + sub;
    } else if (v.dtype == 0) {
      refused[i] = "grid put " + std::to_string(id) + ": unknown dtype :" + dt;
    } else if (payload.size != 32) {
      refused[i] = "grid put " + std::to_string(id) + ": the payload is " + std::to_string(payload.size) + " B, not 32";
    } else {
      std::memcpy(v.payload.data(), payload.data, 32);
    }
    // Refused values stay out of `decoded`, so its indexes fall behind those of the input after
    // the first refusal.
    if (refused[i].empty()) decoded.push_back(std::move(v));
  }
  auto put = grid::grid_put(engines, decoded);
  // An error for the put as a whole replaces the list, including the refusals collected above.
  if (!put.ok()) return error_term(env, put.error());
  std::vector<ERL_NIF_TERM> out;
  // k walks the put outcomes, one per decoded value, while i walks the input. With three values
  // and value 1 refused, outcomes 0 and 1 belong to values 0 and 2, so k may advance only for a
  // value that was not refused.
  size_t k = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (!refused[i].empty()) {
      out.push_back(enif_make_tuple2(e, atom(env, "refused"), nif::binary_from_text(env, refused[i])));
      continue;
    }
    const grid::GridPutOutcome& o = put.value()[k++];
    std::vector<ERL_NIF_TERM> ids;
    for (uint64_t r : o.run_ids) ids.push_back(enif_make_uint64(e, r));
    const ERL_NIF_TERM list = enif_make_list_from_array(e, ids.data(), static_cast<unsigned>(ids.size()));
    const ERL_NIF_TERM text = nif::binary_from_text(env, o.text);
    switch (o.kind) {
      case grid::GridPutOutcome::kWritten: out.push_back(enif_make_tuple2(e, atom(env, "written"), list)); break;
      case grid::GridPutOutcome::kPresent: out.push_back(enif_make_tuple2(e, atom(env, "present"), list)); break;
      case grid::GridPutOutcome::kRefused: out.push_back(enif_make_tuple2(e, atom(env, "refused"), text)); break;
      case grid::GridPutOutcome::kCouldNotReadSource:
        out.push_back(enif_make_tuple2(e, atom(env, "could_not_read_source"), text));
        break;
      case grid::GridPutOutcome::kCouldNotWrite:
        out.push_back(enif_make_tuple3(e, atom(env, "could_not_write"), enif_make_int(e, o.os_error), text));
        break;
    }
  }
  return enif_make_list_from_array(e, out.data(), static_cast<unsigned>(out.size()));
}

// The term for a run that was not lent; the caller handles kRunLent before it gets here. 0 marks a
// state that has no term, and the caller must turn it into an error and not put it in a list.
nif::Term run_state_term(nif::Env env, const grid::GridRunOutcome& o) {
  ErlNifEnv* e = env.raw;
  // How detail is sent depends on the state: could_not_read passes it on as a signed number, while
  // the other states that carry it use this unsigned term.
  const ERL_NIF_TERM u = enif_make_uint64(e, static_cast<uint64_t>(o.detail));
  switch (o.state) {
    case grid::kRunAbsent: return atom(env, "absent");
    case grid::kRunDeleted: return enif_make_tuple2(e, atom(env, "deleted"), u);
    case grid::kRunCouldNotRead: return enif_make_tuple2(e, atom(env, "could_not_read"), enif_make_int64(e, o.detail));
    case 4: return enif_make_tuple2(e, atom(env, "run_broken"), u);
    case grid::kRunTooLarge: return enif_make_tuple2(e, atom(env, "too_large"), u);
    case grid::kRunNotAGridRun: return atom(env, "not_a_grid_run");
    case grid::kRunOverBudget: return enif_make_tuple2(e, atom(env, "over_budget"), u);
    case grid::kRunRangeOutside: return enif_make_tuple2(e, atom(env, "range_outside_run"), u);
    default: return 0;
  }
}

// The request columns of the read and the read-ahead; an error term when
// their counts disagree.
nif::Term decode_requests(nif::Env env, const char* op, nif::Bytes ids, nif::Bytes ks, nif::Bytes ranges,
                          std::vector<grid::GridRequest>& requests, std::vector<grid::GridRange>& range_list) {
  // The divisions drop a trailing partial entry: 20 bytes of ids count as 2 ids. `ranges` has no
  // such leeway and must be empty or exactly 16 bytes per id.
  const size_t n = ids.size() / 8;
  if (n != ks.size() / 4) {
    return error_term(env, std::string(op) + ": " + std::to_string(n) + " value ids, " + std::to_string(ks.size() / 4) +
                               " ks");
  }
  if (!ranges.empty() && ranges.size() != 16 * n) {
    return error_term(env, std::string(op) + ": " + std::to_string(n) + " value ids, " + std::to_string(ranges.size()) +
                               " ranges B (none, or 16 B per ref)");
  }
  requests.resize(n);
  // Without ranges the list stays empty and is not filled with zeros, so "no ranges given" remains
  // distinct from a range whose first and count are 0.
  range_list.resize(ranges.empty() ? 0 : n);
  for (size_t i = 0; i < n; ++i) {
    // Copied with memcpy because the bytes of a binary need not be aligned for a u64. The numbers
    // are taken in the machine's own byte order.
    std::memcpy(&requests[i].value, ids.data() + 8 * i, 8);
    std::memcpy(&requests[i].k, ks.data() + 4 * i, 4);
    if (!ranges.empty()) {
      std::memcpy(&range_list[i].first, ranges.data() + 16 * i, 8);
      std::memcpy(&range_list[i].count, ranges.data() + 16 * i + 8, 8);
    }
  }
  // 0 means the columns were decoded; callers test the term as a condition and return it as their
  // answer when it is not 0.
  return 0;
}

// Answers one term per request, in request order: {ok, {Geometry, Subtype, Payload, Data}} for a
// lent run, otherwise its state. A Data binary that is not empty lies directly over the memory of
// the read result, so keeping one small Data term keeps the result of the whole read alive.
nif::Term shard_owned_grid_read(nif::Env env, std::vector<Res<ShardRes>> shards, nif::Bytes ids, nif::Bytes ks,
                                nif::Bytes ranges, uint64_t max_bytes) {
  ErlNifEnv* e = env.raw;
  std::vector<ShardEngine*> engines = live_engines(env, shards);
  std::vector<grid::GridRequest> requests;
  std::vector<grid::GridRange> range_list;
  if (nif::Term bad = decode_requests(env, "shard_owned_grid_read", ids, ks, ranges, requests, range_list)) return bad;
  const size_t n = requests.size();
  auto read = grid::grid_read(engines, requests, range_list, max_bytes);
  if (!read.ok()) return error_term(env, read.error().text());
  // The result moves into its resource before any span is taken, and the spans below come from
  // held->result. A span must refer to what the resource owns, since only the resource lives on
  // after this call.
  Res<GridLentRes> held = nif::make_resource<GridLentRes>(std::move(read.value()));
  const grid::GridReadResult& r = held->result;
  std::vector<ERL_NIF_TERM> out;
  for (size_t i = 0; i < n; ++i) {
    const grid::GridRunOutcome& o = r.outcomes[i];
    if (o.state != grid::kRunLent) {
      const ERL_NIF_TERM t = run_state_term(env, o);
      // One unknown state fails the whole read, even when other runs were lent.
      if (t == 0) {
        return error_term(env, "grid read: run " + std::to_string(i) + " answered an unknown state (" +
                                   std::to_string(o.state) + ", " + std::to_string(o.detail) + ")");
      }
      out.push_back(t);
      continue;
    }
    const grid::LentSpan s = grid::grid_lent_run(r, i);
    // An empty run gets a plain empty binary, which needs no hold on the resource. For the others
    // the VM keeps a reference to the resource until the binary is collected, so the memory
    // outlasts `held`. The cast gives both branches the same type.
    const ERL_NIF_TERM data =
        s.length == 0 ? ERL_NIF_TERM(nif::binary_from_bytes(env, {})) : enif_make_resource_binary(e, held.raw(), s.address, s.length);
    auto geometry = nif::binary_from_bytes_or_error(
        env, {reinterpret_cast<const uint8_t*>(o.geometry.data()), 64}, "grid read");
    // The payload is bytes 32 to 63 of the run's header, and header byte 1 picks the subtype atom
    // below.
    auto payload = nif::binary_from_bytes_or_error(env, {o.header.data() + 32, 32}, "grid read");
    if (!geometry.ok()) return error_term(env, geometry.error());
    if (!payload.ok()) return error_term(env, payload.error());
    const ERL_NIF_TERM inner = enif_make_tuple4(e, geometry.value(), atom(env, grid::grid_subtype_name(o.header[1])),
                                                payload.value(), data);
    out.push_back(enif_make_tuple2(e, nif::builtin_atoms[nif::kOk], inner));
  }
  return enif_make_list_from_array(e, out.data(), static_cast<unsigned>(out.size()));
}

// Asks for the runs ahead of a read and lists only the requests that were not queued, as {Index,
// Reason} with the index counted from 0. If requests 0 and 2 are queued and 1 is absent, the list
// is [{1, absent}].
nif::Term shard_owned_grid_read_ahead(nif::Env env, std::vector<Res<ShardRes>> shards, nif::Bytes ids, nif::Bytes ks,
                                      nif::Bytes ranges) {
  ErlNifEnv* e = env.raw;
  std::vector<ShardEngine*> engines = live_engines(env, shards);
  std::vector<grid::GridRequest> requests;
  std::vector<grid::GridRange> range_list;
  if (nif::Term bad = decode_requests(env, "shard_owned_grid_read_ahead", ids, ks, ranges, requests, range_list)) {
    return bad;
  }
  auto ahead = grid::grid_read_ahead(engines, requests, range_list);
  if (!ahead.ok()) return error_term(env, ahead.error().text());
  std::vector<ERL_NIF_TERM> misses;
  for (size_t i = 0; i < ahead.value().outcomes.size(); ++i) {
    const grid::ReadAheadOutcome& o = ahead.value().outcomes[i];
    ERL_NIF_TERM t;
    switch (o.code) {
      // `continue` acts on the for loop, so a queued request skips the push after the switch.
      case grid::kAheadQueued: continue;
      case grid::kAheadAbsent: t = atom(env, "absent"); break;
      case grid::kAheadDeleted: t = atom(env, "deleted"); break;
      case grid::kRunCouldNotRead:
        // The cast to signed lets a negative number reach Erlang as negative and not as a huge
        // positive one.
        t = enif_make_tuple2(e, atom(env, "could_not_read"), enif_make_int64(e, static_cast<int64_t>(o.detail)));
        break;
      case grid::kAheadBadHeader: t = atom(env, "not_a_grid_run"); break;
      case grid::kAheadRangeOutside:
        t = enif_make_tuple2(e, atom(env, "range_outside_run"), enif_make_uint64(e, o.detail));
        break;
      default:
        return error_term(env, "grid read-ahead: ref " + std::to_string(i) + " answered an unknown state (" +
                                   std::to_string(o.code) + ", " + std::to_string(o.detail) + ")");
    }
    misses.push_back(enif_make_tuple2(e, enif_make_uint64(e, i), t));
  }
  // The four page counters lead the answer and the list of misses closes it.
  const auto& c = ahead.value().pages;
  const ERL_NIF_TERM list = enif_make_list_from_array(e, misses.data(), static_cast<unsigned>(misses.size()));
  return enif_make_tuple2(e, nif::builtin_atoms[nif::kOk],
                          enif_make_tuple5(e, enif_make_uint64(e, c[0]), enif_make_uint64(e, c[1]),
                                           enif_make_uint64(e, c[2]), enif_make_uint64(e, c[3]), list));
}

// Folds pairs of a column run and its validity id, under one compare code and operand, into a
// single total. A run that is absent, unreadable or not a column does not fail the call: it is
// listed by index beside the total. A caller must look at that list before taking the total as
// covering the whole request.
nif::Term shard_owned_grid_fold_cmp(nif::Env env, std::vector<Res<ShardRes>> shards, nif::Bytes runs,
                                    nif::Bytes validity, uint64_t op, uint64_t operand) {
  ErlNifEnv* e = env.raw;
  std::vector<ShardEngine*> engines = live_engines(env, shards);
  const size_t n = runs.size() / 8;
  if (n != validity.size() / 8) {
    return error_term(env, "shard_owned_grid_fold_cmp: " + std::to_string(n) + " column runs, " +
                               std::to_string(validity.size() / 8) + " validity ids (one per run)");
  }
  // Checked while op is still 64 bits wide: the cast below keeps only the low byte, so 256 would
  // become 0, which is a valid code.
  if (op > 11) return error_term(env, "grid fold: op " + std::to_string(op) + " is not a compare code 0..=11");
  std::vector<grid::FoldPair> pairs(n);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(&pairs[i].value, runs.data() + 8 * i, 8);
    std::memcpy(&pairs[i].validity, validity.data() + 8 * i, 8);
  }
  auto fold = grid::grid_fold_cmp(engines, pairs, static_cast<uint8_t>(op), operand);
  if (!fold.ok()) return error_term(env, fold.error().text());
  const grid::FoldAnswer& f = fold.value();
  std::vector<ERL_NIF_TERM> misses;
  for (size_t i = 0; i < f.outcomes.size(); ++i) {
    const grid::FoldOutcome& o = f.outcomes[i];
    const ERL_NIF_TERM u = enif_make_uint64(e, static_cast<uint64_t>(o.detail));
    ERL_NIF_TERM t;
    switch (o.code) {
      // This code is the one outcome that is not a miss, so it adds nothing to the list.
      case grid::kRunLent: continue;
      case grid::kRunAbsent: t = atom(env, "absent"); break;
      // Deleted is a bare atom here and in the read-ahead, whereas run_state_term sends it as a
      // pair with a number. Code that matches on these answers has to treat the two forms apart.
      case grid::kRunDeleted: t = atom(env, "deleted"); break;
      case grid::kRunCouldNotRead: t = enif_make_tuple2(e, atom(env, "could_not_read"), enif_make_int64(e, o.detail)); break;
      case grid::kRunNotAGridRun: t = atom(env, "not_a_grid_run"); break;
      case grid::kRunNotAColumn: t = enif_make_tuple2(e, atom(env, "not_a_column"), u); break;
      default:
        return error_term(env, "grid fold: run " + std::to_string(i) + " answered an unknown state (" +
                                   std::to_string(o.code) + ", " + std::to_string(o.detail) + ")");
    }
    misses.push_back(enif_make_tuple2(e, enif_make_uint64(e, i), t));
  }
  const ERL_NIF_TERM list = enif_make_list_from_array(e, misses.data(), static_cast<unsigned>(misses.size()));
  const ERL_NIF_TERM counters =
      enif_make_tuple5(e, enif_make_uint64(e, f.folded), enif_make_uint64(e, f.not_folded), enif_make_uint64(e, f.cells),
                       enif_make_uint64(e, f.header_ns), enif_make_uint64(e, f.fold_ns));
  // The total goes out as three terms: count, high and low. high is sent signed and low unsigned,
  // and the receiver has to put them together on that basis.
  return enif_make_tuple2(
      e, nif::builtin_atoms[nif::kOk],
      enif_make_tuple5(e, enif_make_uint64(e, f.total.count), enif_make_int64(e, static_cast<int64_t>(f.total.high)),
                       enif_make_uint64(e, f.total.low), list, counters));
}

// One Erlang list per inner list, in the same order, with entries of the form {Distance, Id}. An
// empty inner list becomes [] and keeps its place, so the position still tells which list it was.
nif::Term candidate_lists(nif::Env env, const std::vector<std::vector<orvane_engine::vectors::Candidate>>& lists) {
  ErlNifEnv* e = env.raw;
  std::vector<ERL_NIF_TERM> out;
  for (const auto& list : lists) {
    std::vector<ERL_NIF_TERM> pairs;
    for (const auto& c : list) {
      pairs.push_back(enif_make_tuple2(e, enif_make_double(e, static_cast<double>(c.distance)), enif_make_uint64(e, c.id)));
    }
    out.push_back(enif_make_list_from_array(e, pairs.data(), static_cast<unsigned>(pairs.size())));
  }
  return enif_make_list_from_array(e, out.data(), static_cast<unsigned>(out.size()));
}

nif::Term id_list(nif::Env env, const std::vector<uint64_t>& ids) {
  std::vector<ERL_NIF_TERM> out;
  for (const uint64_t id : ids) out.push_back(enif_make_uint64(env.raw, id));
  return enif_make_list_from_array(env.raw, out.data(), static_cast<unsigned>(out.size()));
}

// Runs the search over the shards with the queries as given. q, d and k are not compared with the
// size of `queries` here; an error from owned_grid_top_k_l2 becomes the error term.
nif::Term shard_owned_grid_top_k_l2(nif::Env env, std::vector<Res<ShardRes>> shards, nif::Bytes queries, uint64_t q,
                                    uint64_t d, uint64_t k) {
  ErlNifEnv* e = env.raw;
  std::vector<ShardEngine*> engines = live_engines(env, shards);
  auto top = vectors::owned_grid_top_k_l2(engines, queries, q, d, k);
  if (!top.ok()) return error_term(env, top.error());
  const vectors::WideTopK& t = top.value();
  // The counters carry no names, so their order is part of the contract with the Erlang caller.
  const ERL_NIF_TERM counters =
      enif_make_tuple5(e, enif_make_uint64(e, t.compared), enif_make_uint64(e, t.other_dims),
                       enif_make_uint64(e, t.other_form), enif_make_uint64(e, t.bytes_read), enif_make_uint64(e, t.verified));
  return enif_make_tuple2(e, nif::builtin_atoms[nif::kOk], enif_make_tuple2(e, candidate_lists(env, t.lists), counters));
}

// Takes candidate ids and a byte limit besides the queries. In place of counters it answers three
// lists of ids, so the caller learns which ids fell under gone, other_dims or not_vector and not
// just how many.
nif::Term shard_owned_grid_top_k_l2_ids(nif::Env env, std::vector<Res<ShardRes>> shards, nif::Bytes queries, uint64_t q,
                                        uint64_t d, nif::Bytes candidates, uint64_t k, uint64_t max_bytes) {
  ErlNifEnv* e = env.raw;
  std::vector<ShardEngine*> engines = live_engines(env, shards);
  auto top = vectors::owned_grid_top_k_l2_ids(engines, queries, q, d, candidates, k, max_bytes);
  if (!top.ok()) return error_term(env, top.error());
  const vectors::WideTopKIds& t = top.value();
  return enif_make_tuple2(e, nif::builtin_atoms[nif::kOk],
                          enif_make_tuple4(e, candidate_lists(env, t.lists), id_list(env, t.gone),
                                           id_list(env, t.other_dims), id_list(env, t.not_vector)));
}

// Hands out the two C entry points as integers, lend first and release second. A lease from the
// first must go back through the second, since it is a C++ object made with `new` and a plain C
// free would not destroy it.
std::tuple<uint64_t, uint64_t, uint64_t> grid_lend_entry() {
  return {reinterpret_cast<uintptr_t>(&grid_lend_c), reinterpret_cast<uintptr_t>(&grid_lend_release_c), 3};
}

// Works only on the bytes passed in: it takes no shard, so it needs no live engine.
nif::Term shard_grid_logical(nif::Env env, uint32_t dtype, uint32_t layout, uint64_t rows, uint64_t cols,
                             nif::Bytes data) {
  auto view = grid::grid_logical(static_cast<uint8_t>(dtype), static_cast<uint8_t>(layout), rows, cols,
                                 {data.data(), data.size()});
  if (!view.ok()) return error_term(env, view.error());
  auto bin = nif::binary_from_bytes_or_error(env, {view.value().data(), view.value().size()}, "grid logical");
  if (!bin.ok()) return error_term(env, "grid logical: no binary");
  return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kOk], bin.value());
}

}  // namespace

// This one and grid_lend_entry stay on a normal scheduler because they do little more than build a
// small term. The others run on dirty schedulers, so that waiting for storage or a long
// computation does not hold up other Erlang processes.
KORVEL_NIF(grid_engine_set, nif::kNormal);
KORVEL_NIF(shard_owned_grid_put, nif::kDirtyIo);
KORVEL_NIF(shard_owned_grid_read, nif::kDirtyIo);
KORVEL_NIF(grid_lend_entry, nif::kNormal);
KORVEL_NIF(shard_grid_logical, nif::kDirtyCpu);
KORVEL_NIF(shard_owned_grid_read_ahead, nif::kDirtyIo);
KORVEL_NIF(shard_owned_grid_fold_cmp, nif::kDirtyCpu);
KORVEL_NIF(shard_owned_grid_top_k_l2, nif::kDirtyCpu);
KORVEL_NIF(shard_owned_grid_top_k_l2_ids, nif::kDirtyCpu);

}  // namespace dravik
