// A caller's term as the runtime prints it, for refusal texts: at most a
// bounded prefix, at a cost bounded whatever the term holds.
//
// The runtime's printer walks the whole term (and a binary of 100 kB prints
// as 400 kB of text), so a refusal that prints what a caller passed would
// let one argument hold a scheduler for as long as the caller likes. Here
// the term is first cut to what can show in the prefix: a copy that keeps,
// in print order, terms until they must print more than the limit (every
// term prints at least one character, every byte of a binary at least one),
// with what follows them left out (lists end there, other terms show the
// atom '...' in its place); binaries are cut to
// the bytes that can show, and integers and bit strings too long to show are
// replaced whole. The copy alone goes to the runtime's printer, once. A text
// longer than the limit is cut there and ends in "...". A term short enough
// prints exactly as the runtime prints it.
//
// Thread-safety: as the env it is given; the copy is made in that env.
#pragma once

#include <erl_nif.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace nif {

inline constexpr size_t kTermTextLimit = 1024;

namespace term_text_detail {

class Cutter {
 public:
  Cutter(ErlNifEnv* env, size_t limit) : env_(env), left_(limit + 1) {}

  ERL_NIF_TERM cut(ERL_NIF_TERM t) {
    if (left_ == 0) return elided();
    --left_;
    switch (enif_term_type(env_, t)) {
      case ERL_NIF_TERM_TYPE_LIST:
        return cut_list(t);
      case ERL_NIF_TERM_TYPE_TUPLE:
        return cut_tuple(t);
      case ERL_NIF_TERM_TYPE_MAP:
        return cut_map(t);
      case ERL_NIF_TERM_TYPE_BITSTRING:
        return cut_bits(t);
      case ERL_NIF_TERM_TYPE_INTEGER:
        return cut_integer(t);
      default:
        // Atoms, floats, pids, ports, references and funs print in a bounded
        // number of characters.
        return t;
    }
  }

 private:
  ERL_NIF_TERM elided() {
    if (elided_ == 0) elided_ = enif_make_atom(env_, "...");
    return elided_;
  }

  ERL_NIF_TERM cut_list(ERL_NIF_TERM t) {
    std::vector<ERL_NIF_TERM> heads;
    ERL_NIF_TERM head, tail = t;
    while (left_ > 0 && enif_get_list_cell(env_, tail, &head, &tail)) heads.push_back(cut(head));
    // A list cut short ends there: its kept heads already print past the
    // limit, and a proper end keeps a list of characters printing as text.
    ERL_NIF_TERM end;
    if (enif_is_empty_list(env_, tail) || left_ == 0) {
      end = enif_make_list(env_, 0);
    } else {
      end = cut(tail);  // an improper tail
    }
    for (size_t k = heads.size(); k > 0; --k) end = enif_make_list_cell(env_, heads[k - 1], end);
    return end;
  }

  ERL_NIF_TERM cut_tuple(ERL_NIF_TERM t) {
    int arity = 0;
    const ERL_NIF_TERM* elems = nullptr;
    if (!enif_get_tuple(env_, t, &arity, &elems)) return elided();
    std::vector<ERL_NIF_TERM> kept;
    for (int k = 0; k < arity; ++k) {
      if (left_ == 0) {
        kept.push_back(elided());
        break;
      }
      kept.push_back(cut(elems[k]));
    }
    return enif_make_tuple_from_array(env_, kept.data(), static_cast<unsigned>(kept.size()));
  }

  ERL_NIF_TERM cut_map(ERL_NIF_TERM t) {
    ErlNifMapIterator it;
    if (!enif_map_iterator_create(env_, t, &it, ERL_NIF_MAP_ITERATOR_FIRST)) return elided();
    std::vector<ERL_NIF_TERM> keys, values;
    ERL_NIF_TERM k, v;
    while (left_ > 0 && enif_map_iterator_get_pair(env_, &it, &k, &v)) {
      keys.push_back(cut(k));
      values.push_back(cut(v));
      enif_map_iterator_next(env_, &it);
    }
    enif_map_iterator_destroy(env_, &it);
    ERL_NIF_TERM m;
    // Keys cut to the same copy cannot make a map: then it shows elided.
    if (enif_make_map_from_arrays(env_, keys.data(), values.data(), keys.size(), &m)) return m;
    return elided();
  }

  ERL_NIF_TERM cut_bits(ERL_NIF_TERM t) {
    ErlNifBinary bin;
    if (enif_inspect_binary(env_, t, &bin)) {
      if (bin.size <= left_) {
        left_ -= bin.size;
        return t;
      }
      const size_t keep = left_;
      left_ = 0;
      return enif_make_sub_binary(env_, t, 0, keep);
    }
    return by_external_size(t);  // a bit string that is not whole bytes
  }

  ERL_NIF_TERM cut_integer(ERL_NIF_TERM t) {
    ErlNifSInt64 s;
    ErlNifUInt64 u;
    if (enif_get_int64(env_, t, &s) || enif_get_uint64(env_, t, &u)) return t;
    return by_external_size(t);
  }

  // A term whose printed length its external form bounds (a big integer, a
  // bit string): kept when that form is short, else elided. Encoding it is
  // linear in its size; printing a big integer is not.
  ERL_NIF_TERM by_external_size(ERL_NIF_TERM t) {
    ErlNifBinary ext;
    if (!enif_term_to_binary(env_, t, &ext)) return elided();
    const size_t size = ext.size;
    enif_release_binary(&ext);
    if (size > kKeepExternal) {
      left_ = 0;
      return elided();
    }
    left_ -= std::min(left_, size / 4);
    return t;
  }

  static constexpr size_t kKeepExternal = 512;

  ErlNifEnv* env_;
  size_t left_;
  ERL_NIF_TERM elided_ = 0;
};

}  // namespace term_text_detail

// The term as the runtime prints it, cut to `limit` bytes followed by "..."
// when it prints longer.
inline std::string term_text(ErlNifEnv* env, ERL_NIF_TERM t, size_t limit = kTermTextLimit) {
  const ERL_NIF_TERM copy = term_text_detail::Cutter(env, limit).cut(t);
  std::string buf(limit + 2, '\0');
  const int n = enif_snprintf(buf.data(), buf.size(), "%T", copy);
  size_t len = n < 0 ? 0 : std::strlen(buf.c_str());
  if (n >= 0 && static_cast<size_t>(n) > len) len = buf.size();  // the printer ran past the buffer
  if (len > limit) {
    buf.resize(limit);
    buf += "...";
    return buf;
  }
  buf.resize(len);
  return buf;
}

}  // namespace nif
