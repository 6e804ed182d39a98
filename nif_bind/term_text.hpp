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
#include <string_view>
#include <vector>

namespace nif {

inline constexpr size_t kTermTextLimit = 1024;

namespace term_text_detail {
// Levels of nesting a refusal shows; deeper terms show as '...'.
inline constexpr size_t kMaxDepth = 256;
}  // namespace term_text_detail

namespace term_text_detail {

class Cutter {
 public:
  Cutter(ErlNifEnv* env, size_t limit) : env_(env), left_(limit + 1) {}

  ERL_NIF_TERM cut(ERL_NIF_TERM t) {
    if (left_ == 0) return elided();
    --left_;
    // Nesting deeper than any prefix worth showing is elided: the printers
    // cost more per level than per term.
    if (depth_ >= kMaxDepth) return elided();
    DepthScope scope(depth_);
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

  struct DepthScope {
    explicit DepthScope(size_t& d) : d_(d) { ++d_; }
    ~DepthScope() { --d_; }
    size_t& d_;
  };

  ErlNifEnv* env_;
  size_t left_;
  size_t depth_ = 0;
  ERL_NIF_TERM elided_ = 0;
};


// The printer over a cut copy: the runtime's own for a term that holds no
// atom, else walked here so that atoms are quoted as the runtime quotes them
// (enif_snprintf's %T leaves reserved words such as begin, and atoms such as
// 'Fun', bare). Deep nesting falls back to the runtime's printer, over the
// cut copy, so it stays bounded.
inline bool reserved(std::string_view a) {
  static const char* const words[] = {"after", "and",   "andalso", "band", "begin", "bnot", "bor",    "bsl",
                                      "bsr",   "bxor",  "case",    "catch", "cond", "div",  "end",    "fun",
                                      "if",    "let",   "not",     "of",   "or",    "orelse", "receive", "rem",
                                      "try",   "when",  "xor"};
  for (const char* w : words) {
    if (a == w) return true;
  }
  return false;
}

inline bool plain_atom(std::string_view a) {
  if (a.empty() || !(a[0] >= 'a' && a[0] <= 'z')) return false;
  for (unsigned char c : a) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@';
    if (!ok) return false;
  }
  return !reserved(a);
}

// A leaf term through the runtime's own printer, the buffer grown to fit.
inline std::string quoted_atom(const std::string& name) {
  if (plain_atom(name)) return name;
  std::string q = "'";
  for (char c : name) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}


inline std::string runtime_text(ERL_NIF_TERM t) {
  std::string buf(256, '\0');
  for (;;) {
    const int n = enif_snprintf(buf.data(), buf.size(), "%T", t);
    if (n >= 0 && static_cast<size_t>(n) < buf.size() - 1) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (size_t{1} << 26)) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // Doubling, whatever the count says: the runtime's count can be what it
    // wrote, not what it needed, and growing by it would print the text
    // again for every few bytes it holds (quadratic in the text).
    buf.resize(std::max(buf.size() * 2, n > 0 ? static_cast<size_t>(n) + 2 : 0));
  }
}

// Whether a term holds no atom anywhere, so the runtime's printer shows it
// as the runtime would (it leaves atoms unquoted).
inline bool atom_free(ErlNifEnv* env, ERL_NIF_TERM t, int depth) {
  if (depth > 64) return false;
  if (enif_is_atom(env, t)) return false;
  // Binaries are printed here too: the runtime's printer takes time
  // quadratic in the length of a printable one.
  if (enif_is_binary(env, t)) return false;
  int arity = 0;
  const ERL_NIF_TERM* e = nullptr;
  if (enif_get_tuple(env, t, &arity, &e)) {
    for (int i = 0; i < arity; ++i) {
      if (!atom_free(env, e[i], depth + 1)) return false;
    }
    return true;
  }
  if (enif_is_list(env, t)) {
    ERL_NIF_TERM head, tail = t;
    while (enif_get_list_cell(env, tail, &head, &tail)) {
      if (!atom_free(env, head, depth + 1)) return false;
    }
    return atom_free(env, tail, depth + 1) || enif_is_empty_list(env, tail);
  }
  if (enif_is_map(env, t)) return false;
  return true;
}

// A binary as the runtime prints it: <<"text">> when every byte is
// printable ASCII (a double quote escaped, a backslash not), else its bytes
// in decimal.
inline void print_binary(const ErlNifBinary& b, std::string& out) {
  bool text = true;
  for (size_t i = 0; i < b.size && text; ++i) text = b.data[i] >= 32 && b.data[i] <= 126;
  out += "<<";
  if (b.size > 0 && text) {
    out += '"';
    for (size_t i = 0; i < b.size; ++i) {
      if (b.data[i] == '"') out += '\\';
      out += static_cast<char>(b.data[i]);
    }
    out += '"';
  } else {
    for (size_t i = 0; i < b.size; ++i) {
      if (i) out += ',';
      out += std::to_string(b.data[i]);
    }
  }
  out += ">>";
}

inline void print(ErlNifEnv* env, ERL_NIF_TERM t, std::string& out, int depth) {
  ErlNifBinary bin;
  if (enif_inspect_binary(env, t, &bin)) {
    print_binary(bin, out);
    return;
  }
  if (depth > static_cast<int>(kMaxDepth) + 1 || atom_free(env, t, 0)) {
    out += runtime_text(t);
    return;
  }
  if (enif_is_atom(env, t)) {
    unsigned len = 0;
    if (enif_get_atom_length(env, t, &len, ERL_NIF_LATIN1)) {
      std::string name(len + 1, '\0');
      if (enif_get_atom(env, t, name.data(), len + 1, ERL_NIF_LATIN1) > 0) {
        name.resize(len);
        out += quoted_atom(name);
        return;
      }
    }
    out += runtime_text(t);
    return;
  }
  int arity = 0;
  const ERL_NIF_TERM* e = nullptr;
  if (enif_get_tuple(env, t, &arity, &e)) {
    out += '{';
    for (int i = 0; i < arity; ++i) {
      if (i) out += ',';
      print(env, e[i], out, depth + 1);
    }
    out += '}';
    return;
  }
  if (enif_is_list(env, t)) {
    out += '[';
    ERL_NIF_TERM head, tail = t;
    bool first = true;
    while (enif_get_list_cell(env, tail, &head, &tail)) {
      if (!first) out += ',';
      first = false;
      print(env, head, out, depth + 1);
    }
    if (!enif_is_empty_list(env, tail)) {
      out += '|';
      print(env, tail, out, depth + 1);
    }
    out += ']';
    return;
  }
  if (enif_is_map(env, t)) {
    out += "#{";
    ErlNifMapIterator it;
    if (enif_map_iterator_create(env, t, &it, ERL_NIF_MAP_ITERATOR_FIRST)) {
      ERL_NIF_TERM k, v;
      bool first = true;
      while (enif_map_iterator_get_pair(env, &it, &k, &v)) {
        if (!first) out += ',';
        first = false;
        print(env, k, out, depth + 1);
        out += " => ";
        print(env, v, out, depth + 1);
        enif_map_iterator_next(env, &it);
      }
      enif_map_iterator_destroy(env, &it);
    }
    out += '}';
    return;
  }
  out += runtime_text(t);
}

}  // namespace term_text_detail

// The term as the runtime prints it, cut to `limit` bytes followed by "..."
// when it prints longer.
inline std::string term_text(ErlNifEnv* env, ERL_NIF_TERM t, size_t limit = kTermTextLimit) {
  const ERL_NIF_TERM copy = term_text_detail::Cutter(env, limit).cut(t);
  std::string buf;
  term_text_detail::print(env, copy, buf, 0);
  if (buf.size() > limit) {
    buf.resize(limit);
    buf += "...";
  }
  return buf;
}

}  // namespace nif
