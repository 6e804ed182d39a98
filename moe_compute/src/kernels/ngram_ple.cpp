/*
 * Adds hashed n-gram embeddings to a multi-stream hidden state. ngram_hash_params derives prime
 * table sizes, offsets and odd multipliers; ngram_ids uses them to hash each token with its
 * predecessors into embedding rows; ngram_ple_block fetches those rows, projects them to keys and
 * values, gates the values by how well keys match the streams, and runs a dilated causal
 * convolution. Each text's NgramState carries the tokens and convolution rows that the next call
 * needs. States change only in the last loop, after everything that can return an error, so a
 * refused call leaves them as they were.
 */
#include "moe_compute/src/kernels/ngram_ple.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/src/splitmix.hpp"
#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/kernel_util.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::kernels {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }

bool is_prime(uint64_t c) {
  if (c < 2) return false;
  if (c == 2) return true;
  if (c % 2 == 0) return false;
  // Comparing d with c / d in place of d * d with c avoids overflow for large candidates.
  for (uint64_t d = 3; d <= c / d; d += 2) {
    if (c % d == 0) return false;
  }
  return true;
}

template <class T>
std::string list_text(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// One chunk of D floats normed as x / sqrt(eps + mean x^2) x (w + 1), in the
// order of the model's RMS norm with an offset of 1.
void chunk_norm_into(const float* x, const float* w, uint64_t d, float eps, float* out) {
  // The sum runs strictly left to right in f32, so reordering or vectorising it could change the
  // last bits of the result.
  float s = -0.0f;
  for (uint64_t i = 0; i < d; ++i) s = s + x[i] * x[i];
  const float r = 1.0f / std::sqrt(eps + s / static_cast<float>(d));
  for (uint64_t i = 0; i < d; ++i) out[i] = (w[i] + 1.0f) * (x[i] * r);
}

// Each chunk of d floats is normed on its own with its own part of the weight. Floats after the
// last whole chunk are dropped: a row of 10 with d = 4 gives 8.
fan::F32Row chunk_norm(std::span<const float> row, std::span<const float> w, uint64_t d, float eps) {
  if (d == 0) base::panic("chunk size must be non-zero");
  if (w.size() < row.size() / d * d) {
    base::panic("ngram_chunk_norm: a weight of " + n2s(w.size()) + " floats for a row of " + n2s(row.size()));
  }
  fan::F32Row out(row.size() / d * d);
  for (uint64_t c = 0; c < row.size() / d; ++c) chunk_norm_into(row.data() + c * d, w.data() + c * d, d, eps, out.data() + c * d);
  return out;
}

// The views point into `rows`, which must outlive the product that reads them.
ActRows act_rows(const fan::F32Rows& rows) {
  ActRows out;
  for (const auto& r : rows) out.emplace_back(r);
  return out;
}

}  // namespace

NgramTables ngram_hash_params(const spec::NgramPleSpec& s) {
  NgramTables t;
  // One table for each n-gram order from 2 up and each head. Every stream takes its own run of
  // primes from `base` upward, past those of the streams before it. With ngram 3, heads_per 2,
  // base 10 and stream_index 1, the primes 11, 13, 17 and 19 are skipped and 23, 29, 31 and 37 are
  // used, giving offsets 0, 23, 52 and 83 and 120 rows in total.
  const uint64_t n = (s.ngram - 1) * s.heads_per;
  const uint64_t skip = s.stream_index * n;
  uint64_t found = 0;
  for (uint64_t c = s.base; t.vocab_sizes.size() < n; ++c) {
    if (!is_prime(c)) continue;
    if (found++ < skip) continue;
    t.offsets.push_back(static_cast<int64_t>(t.total_rows));
    t.vocab_sizes.push_back(static_cast<int64_t>(c));
    t.total_rows += c;
  }
  // Multipliers are odd and at most 2d - 1, which does not exceed q, so a token id below the
  // vocabulary size times a multiplier stays within a signed 64-bit value. The XOR of such
  // products then stays non-negative too. The lower bound of 1 on d avoids a remainder by zero.
  const uint64_t q = 9223372036854775807ull / std::max<uint64_t>(s.vocab, 1);
  const uint64_t d = q < 2 ? 1 : q / 2;
  for (uint64_t k = 0; k < s.ngram; ++k) {
    const uint64_t z = base::splitmix64_mix(s.seed + s.stream_index * 10007 + (k + 2) * base::kSplitmixGamma);
    t.multipliers.push_back((z % d) * 2 + 1);
  }
  return t;
}

// The first N - 1 tokens serve only as context, so the output holds (N - 1) * K ids for each token
// after them, grouped by order and then by head. Five tokens with N = 3 and K = 2 give 3 * 4 = 12
// ids.
std::vector<int32_t> ngram_ids(const spec::NgramPleSpec& s, const NgramTables& t, std::span<const uint32_t> tokens) {
  const uint64_t N = s.ngram, K = s.heads_per;
  const uint64_t per = mul_checked(N - 1, K, "ngram_ids");
  if (N < 2 || t.multipliers.size() < N || t.vocab_sizes.size() < per || t.offsets.size() < per) {
    base::panic("ngram_ids: tables shorter than " + n2s(N) + " multipliers and " + n2s(per) + " sizes");
  }
  std::vector<int32_t> out;
  if (tokens.size() < N - 1) return out;
  out.reserve((tokens.size() - (N - 1)) * per);
  for (uint64_t b = N - 1; b < tokens.size(); ++b) {
    // The last boundary token before b: a token at or before it reads as the
    // boundary id.
    uint64_t last = UINT64_MAX;
    // The index is tested before it is decremented, so the loop visits b - 1 down to b - (N - 1)
    // without wrapping at zero. Token b itself is not examined, so a boundary token still sees its
    // own predecessors.
    for (uint64_t i = b; i-- > b - (N - 1);) {
      if (tokens[i] == s.eos_id) {
        last = i;
        break;
      }
    }
    // Context does not leak across a boundary: with N = 4, tokens 5, eos, 8 and b on the token
    // after them, the predecessors read as 8, eos, eos.
    auto tok = [&](uint64_t i) -> uint64_t { return last != UINT64_MAX && i <= last ? s.eos_id : tokens[i]; };
    // The hash of order j extends that of order j - 1 by one earlier token.
    uint64_t h = uint64_t{tokens[b]} * t.multipliers[0];
    for (uint64_t j = 2; j <= N; ++j) {
      h ^= tok(b - (j - 1)) * t.multipliers[j - 1];
      for (uint64_t l = 0; l < K; ++l) {
        // Orders start at 2, so with K = 2 order 3 uses tables 2 and 3.
        const uint64_t x = (j - 2) * K + l;
        const int64_t vs = t.vocab_sizes[x];
        const int64_t hv = static_cast<int64_t>(h);
        // Both excluded cases are undefined for the signed remainder: division by zero, and
        // INT64_MIN by -1, which overflows.
        if (vs == 0 || (vs == -1 && hv == INT64_MIN)) base::panic("ngram_ids: a vocab size of " + std::to_string(vs));
        int64_t id = hv % vs;
        // The C++ remainder takes the sign of the dividend, so a negative one is moved into the
        // table's range before the offset is added.
        if (id < 0) id += vs < 0 ? -vs : vs;
        id += t.offsets[x];
        // Only the low 32 bits are kept; ngram_ple_block converts back to uint32_t, so ids above
        // the int32_t range survive the trip.
        out.push_back(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(id))));
      }
    }
  }
  return out;
}

// ngram_buffers_check pairs these names with its tables by index, so the order here must match its
// `want` array.
std::vector<std::string> ple_weight_names(const std::string& prefix) {
  return {prefix + "ple_embedding.layer_multipliers", prefix + "ple_embedding.ngram_heads_offsets",
          prefix + "ple_embedding.ngram_heads_vocab_sizes"};
}

// Compares the stored hash buffers with the derived ones, because any difference would make the
// hash select other embedding rows than the weights were stored for, without any shape error to
// show it.
base::Status ngram_buffers_check(const NgramTables& t, const std::string& prefix, const WeightReader& reader) {
  const auto names = ple_weight_names(prefix);
  std::vector<int64_t> mult(t.multipliers.begin(), t.multipliers.end());
  const std::vector<int64_t>* want[3] = {&mult, &t.offsets, &t.vocab_sizes};
  for (int b = 0; b < 3; ++b) {
    auto bytes = reader.view(names[b]);
    if (!bytes.ok()) return base::error(bytes.take_error());
    const auto& v = bytes.value();
    if (v.size() / 8 != want[b]->size() || v.size() % 8 != 0) {
      return base::error("ngram_buffer_shape: " + names[b] + " holds " + n2s(v.size()) + " B, not " +
                         n2s(want[b]->size()) + " int64");
    }
    std::vector<int64_t> got(want[b]->size());
    // Copying the bytes avoids reading int64 values through a pointer that may be unaligned.
    if (!got.empty()) std::memcpy(got.data(), v.data(), v.size());
    if (got != *want[b]) {
      return base::error("ngram_buffers_mismatch: " + names[b] + " is " + list_text(got) +
                         ", the derivation from the config gives " + list_text(*want[b]));
    }
  }
  return base::ok_status();
}

base::Result<fan::F32Rows> ngram_ple_block(fan::Fan& fan, const spec::NgramPleSpec& s, const NgramTables& t,
                                           const std::string& prefix, std::vector<NgramState>& states,
                                           std::span<const CallSpan> spans, std::span<const uint32_t> token_ids,
                                           const fan::F32Rows& stream_rows, const WeightReader& reader) {
  auto dph_or = spec::ngram_spec_check(s);
  if (!dph_or.ok()) return base::error(dph_or.take_error());
  const uint64_t dph = dph_or.value();
  if (token_ids.size() != stream_rows.size()) {
    return base::error("ngram_rows: " + n2s(token_ids.size()) + " token ids for " + n2s(stream_rows.size()) + " rows");
  }
  uint64_t I = 0, h = 0, taps = 0;
  // h is how many past rows the dilated convolution reaches back: with 3 taps and ngram 4 it is 2
  // * 4 = 8.
  if (__builtin_mul_overflow(s.streams, s.hidden, &I) || __builtin_mul_overflow(s.conv_k - 1, s.ngram, &h) ||
      __builtin_mul_overflow(I, s.conv_k, &taps)) {
    return base::error("ngram_spec: " + n2s(s.streams) + " streams of " + n2s(s.hidden) + " with " + n2s(s.conv_k) +
                       " taps pass 64 bits");
  }
  const uint64_t E = s.dim;
  for (const auto& r : stream_rows) {
    if (r.size() != I) {
      return base::error("ngram_shape: a stream row holds " + n2s(r.size()) + " floats, " + n2s(I) + " expected");
    }
  }
  std::vector<int64_t> positions;
  for (const auto& st : states) positions.push_back(st.position);
  if (auto st = call_spans_check(positions, spans, stream_rows.size()); !st.ok()) return base::error(st.take_error());
  for (const auto& st : states) {
    // The token context must be exactly full, since ngram_ids relies on N - 1 leading tokens, but
    // history may be short because the convolution pads it with zeros.
    bool ok = st.tokens.size() == s.ngram - 1 && st.history.size() <= h;
    for (const auto& r : st.history) ok = ok && r.size() == I;
    if (!ok) return base::error("ngram_state: a state of another geometry");
  }
  // An empty call is still checked for shape and state, but reads no weights.
  if (stream_rows.empty()) return fan::F32Rows{};
  if (auto st = ngram_buffers_check(t, prefix, reader); !st.ok()) return base::error(st.take_error());

  // Ids of every new token, span by span, and the distinct ones sorted.
  const uint64_t per = (s.ngram - 1) * s.heads_per;
  std::vector<std::vector<int32_t>> row_ids(stream_rows.size());
  std::vector<uint32_t> all;
  for (const CallSpan& sp : spans) {
    // Putting the stored context in front yields exactly `per` ids for each new row, so row r of
    // the span owns ids r * per to (r + 1) * per - 1.
    std::vector<uint32_t> toks = states.at(sp.text).tokens;
    toks.insert(toks.end(), token_ids.begin() + static_cast<std::ptrdiff_t>(sp.first),
                token_ids.begin() + static_cast<std::ptrdiff_t>(sp.end));
    const std::vector<int32_t> ids = ngram_ids(s, t, toks);
    for (uint64_t r = 0; r < sp.rows(); ++r) {
      row_ids[sp.first + r].assign(ids.begin() + static_cast<std::ptrdiff_t>(r * per),
                                   ids.begin() + static_cast<std::ptrdiff_t>((r + 1) * per));
      for (int32_t id : row_ids[sp.first + r]) all.push_back(static_cast<uint32_t>(id));
    }
  }
  auto rps_or = spec::ngram_shard_rows(t.total_rows, s);
  if (!rps_or.ok()) return base::error(rps_or.take_error());
  const uint64_t rps = rps_or.value();
  if (rps == 0) base::panic("ngram_ple_block: 0 rows per shard");
  // Repeated ids are fetched once, and the sorted order lets the lookup below use a binary search.
  // Both must compare ids as uint32_t.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());

  auto fetched = fan::band_map<base::Result<fan::F32Row>>(fan, all.size(), [&](uint64_t i) -> base::Result<fan::F32Row> {
    const uint32_t x = all[i];
    // Shards hold rps consecutive rows each: with rps 1000, id 2345 is row 345 of shard_2.
    const std::string name = prefix + "ple_embedding.ngram_embedding.shard_" + n2s(x / rps) + ".weight";
    // One bf16 row, read as a single slice and widened.
    const uint64_t len = mul_checked(dph, 2, "ngram_fetch_row");
    auto bytes = reader.slice(name, mul_checked(x % rps, len, "ngram_fetch_row"), len);
    if (!bytes.ok()) return base::error(bytes.take_error());
    fan::F32Row row(bytes.value().size() / 2);
    for (size_t k = 0; k < row.size(); ++k) {
      row[k] = bf16_to_f32(bytes.value().data() + 2 * k);
    }
    return row;
  });
  // Errors are examined in id order, so of several failed fetches the lowest id's is returned,
  // whichever job finished first.
  for (auto& f : fetched) {
    if (!f.ok()) return base::error(f.take_error());
  }
  const uint64_t n = stream_rows.size();
  // A row's embeddings are joined in the order of its ids, that is by n-gram order and then head,
  // which is the layout both projections take as input.
  fan::F32Rows embed = fan::band_map<fan::F32Row>(fan, n, [&](uint64_t r) {
    fan::F32Row row;
    row.reserve(per * dph);
    for (int32_t id : row_ids[r]) {
      auto it = std::lower_bound(all.begin(), all.end(), static_cast<uint32_t>(id));
      if (it == all.end() || *it != static_cast<uint32_t>(id)) base::panic("a fetched id");
      const fan::F32Row& v = fetched[static_cast<size_t>(it - all.begin())].value();
      row.insert(row.end(), v.begin(), v.end());
    }
    return row;
  });
  const uint64_t parts = std::max<uint64_t>(fan.width(fan::wide_hint()), 1);
  // Keys are as wide as all streams together, while values have a single hidden width and are
  // shared by every stream.
  auto keys = tensor_gemm(fan, reader, prefix + "key_proj.weight", I, E, act_rows(embed), parts);
  if (!keys.ok()) return base::error(keys.take_error());
  auto values = tensor_gemm(fan, reader, prefix + "value_proj.weight", s.hidden, E, act_rows(embed), parts);
  if (!values.ok()) return base::error(values.take_error());
  std::vector<float> norm_w[3];
  const char* norm_names[3] = {"norm_key.weight", "norm_query.weight", "norm_conv.weight"};
  for (int i = 0; i < 3; ++i) {
    auto w = small_tensor_f32(reader, prefix + norm_names[i], I);
    if (!w.ok()) return base::error(w.take_error());
    norm_w[i] = std::move(w).value();
  }
  const uint64_t D = s.hidden, S = s.streams;
  const float inv_sqrt_d = 1.0f / std::sqrt(static_cast<float>(D));
  fan::F32Rows gated = fan::band_map<fan::F32Row>(fan, n, [&](uint64_t r) {
    const fan::F32Row nk = chunk_norm(keys.value()[r], norm_w[0], D, s.eps);
    const fan::F32Row nq = chunk_norm(stream_rows[r], norm_w[1], D, s.eps);
    const fan::F32Row& val = values.value()[r];
    if (nk.size() < I || nq.size() < I || val.size() < D) base::panic("ngram_gate_row: rows shorter than the streams");
    fan::F32Row g(I);
    for (uint64_t v = 0; v < S; ++v) {
      float w = nk[v * D] * nq[v * D];
      for (uint64_t i = 1; i < D; ++i) w = w + nk[v * D + i] * nq[v * D + i];
      w = w * inv_sqrt_d;
      // sg is the negated sign of w, so a is the sigmoid of the signed square root of |w|. For w =
      // 4 it is 1 / (exp(-2) + 1), about 0.88; for w = -4 about 0.12; for w = 0 exactly 0.5.
      const float sg = w > 0.0f ? -1.0f : w < 0.0f ? 1.0f : -0.0f;
      const float a = 1.0f / (expf(sg * std::sqrt(std::max(std::fabs(w), 1e-6f))) + 1.0f);
      for (uint64_t i = 0; i < D; ++i) g[v * D + i] = a * val[i];
    }
    return g;
  });
  // The convolution reads normed rows, but the unnormed `gated` rows are kept as well because they
  // are added back to its output.
  fan::F32Rows conv_in =
      fan::band_map<fan::F32Row>(fan, n, [&](uint64_t r) { return chunk_norm(gated[r], norm_w[2], D, s.eps); });
  auto conv_w = small_tensor_f32(reader, prefix + "conv1d.weight", taps);
  if (!conv_w.ok()) return base::error(conv_w.take_error());
  const std::vector<float>& cw = conv_w.value();
  const uint64_t C = s.conv_k, N = s.ngram;

  struct SpanOut {
    fan::F32Rows rows;
    fan::F32Rows history;
  };
  // Jobs only read the states and hand back the new history, which is stored after all of them
  // have finished; updating a state here would let an unfinished call alter it.
  auto span_outs = fan::band_map<SpanOut>(fan, spans.size(), [&](uint64_t f) {
    const CallSpan& sp = spans[f];
    const NgramState& st = states[sp.text];
    std::vector<const float*> taps;
    const fan::F32Row zero(I, 0.0f);
    // Missing history counts as zero rows placed before the oldest real one, so the list always
    // has h entries ahead of the span's first row.
    for (uint64_t z = st.history.size(); z < h; ++z) taps.push_back(zero.data());
    for (const auto& r : st.history) taps.push_back(r.data());
    for (uint64_t r = sp.first; r < sp.end; ++r) taps.push_back(conv_in[r].data());
    SpanOut out;
    for (uint64_t j = 0; j < sp.rows(); ++j) {
      fan::F32Row o(I);
      for (uint64_t a = 0; a < I; ++a) {
        float sum = 0.0f;
        // Each channel has its own C weights, oldest tap first, spaced N rows apart. With C = 3
        // and N = 4, row j = 0 reads entries 0, 4 and 8, and entry 8 is the row itself, so no
        // later row is used.
        for (uint64_t b = 0; b < C; ++b) sum = sum + cw[a * C + b] * taps[j + b * N][a];
        // SiLU of the convolution sum, plus the gated row as a residual.
        o[a] = sum / (1.0f + expf(-sum)) + gated[sp.first + j][a];
      }
      out.rows.push_back(std::move(o));
    }
    // The last h entries are copied, as the pointers refer to rows that end with this call.
    // Padding zeros are copied too, so after one call the history is full.
    for (uint64_t i = taps.size() - h; i < taps.size(); ++i) out.history.emplace_back(taps[i], taps[i] + I);
    return out;
  });

  fan::F32Rows answer;
  answer.reserve(n);
  for (size_t f = 0; f < spans.size(); ++f) {
    const CallSpan& sp = spans[f];
    NgramState& st = states[sp.text];
    for (auto& r : span_outs[f].rows) answer.push_back(std::move(r));
    // The addition is done unsigned, so it wraps where a signed overflow would be undefined.
    st.position = static_cast<int32_t>(static_cast<uint32_t>(st.position) + static_cast<uint32_t>(sp.rows()));
    std::vector<uint32_t> toks = st.tokens;
    toks.insert(toks.end(), token_ids.begin() + static_cast<std::ptrdiff_t>(sp.first),
                token_ids.begin() + static_cast<std::ptrdiff_t>(sp.end));
    // The old context is part of the list, so N - 1 tokens are available even when the span is
    // shorter than that.
    st.tokens.assign(toks.end() - static_cast<std::ptrdiff_t>(N - 1), toks.end());
    st.history = std::move(span_outs[f].history);
  }
  return answer;
}

}  // namespace moe_compute::kernels
