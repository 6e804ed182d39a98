// Tensor-parallel test helpers: an in-memory window standing in for the
// link, a cut-store writer, and a driver that runs one session per rank on
// its own thread through the window and answers each rank's logits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "moe_compute/src/forward/exchange.hpp"
#include "moe_compute/src/forward/finish.hpp"
#include "moe_compute/src/forward/mixer.hpp"
#include "moe_compute/src/forward/mlp_half.hpp"
#include "moe_compute/src/forward/begin.hpp"
#include "moe_compute/src/forward/session.hpp"
#include "moe_compute/tests/forward_model_fixture.hpp"
#include "moe_compute/tests/need_list_host.hpp"

namespace fwd_test {

// Every rank's part deposited, every rank handed all parts once the last
// arrives.
class MemWindow {
 public:
  explicit MemWindow(uint64_t n) : n_(n), parts_(n) {}
  moe_compute::forward::TpWindowOps ops(uint64_t rank, uint64_t ranks_answered) {
    moe_compute::forward::TpWindowOps o;
    o.ranks = [ranks_answered] { return ranks_answered; };
    o.exchange = [this, rank](moe_compute::forward::ExchangeKind, uint64_t, std::span<const float> own,
                              const std::vector<uint64_t>& expect) -> base::Result<moe_compute::forward::Parts> {
      std::unique_lock<std::mutex> g(m_);
      const uint64_t gen = gen_;
      parts_[rank].assign(own.begin(), own.end());
      if (++arrived_ == n_) {
        done_ = parts_;
        arrived_ = 0;
        ++gen_;
        cv_.notify_all();
      } else if (!cv_.wait_for(g, std::chrono::seconds(20), [&] { return gen_ != gen; })) {
        // A rank that failed never arrives: the others give up instead of hanging.
        return base::error("EXCHANGE_RED: a rank never arrived");
      }
      ++sent_;
      // Every rank's part holds what this rank owes it to hold (the lengths
      // fwd_part_lens/1 answers).
      for (size_t j = 0; j < done_.size(); ++j) {
        if (j >= expect.size() || done_[j].size() != expect[j]) {
          return base::error("MemWindow: rank " + std::to_string(j) + "'s part holds " +
                             std::to_string(done_[j].size()) + " floats, rank " + std::to_string(rank) + " expects " +
                             (j < expect.size() ? std::to_string(expect[j]) : std::string("none")));
        }
      }
      return done_;
    };
    return o;
  }
  uint64_t sent() const { return sent_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t n_, arrived_ = 0, gen_ = 0, sent_ = 0;
  moe_compute::forward::Parts parts_, done_;
};

// Cut-store writers: a tensor's rows or columns in groups of `unit`
// (the last group may be shorter), "{}#g{:04}" each; a flat one-row tensor
// in pieces of `unit` values.
inline std::vector<uint8_t> bf16_block(const Tensor& t, uint64_t r0, uint64_t r1, uint64_t c0, uint64_t c1) {
  std::vector<uint8_t> out;
  for (uint64_t r = r0; r < r1; ++r) {
    out.insert(out.end(), t.bytes.begin() + 2 * (r * t.cols + c0), t.bytes.begin() + 2 * (r * t.cols + c1));
  }
  return out;
}

inline void cut_rows(const Tensor& t, const std::string& name, uint64_t unit, Model& out) {
  for (uint64_t g = 0; g * unit < t.rows; ++g) {
    const uint64_t r1 = std::min(t.rows, (g + 1) * unit);
    out.add_bytes(moe_compute::kernels::group_name(name, g), r1 - g * unit, t.cols, bf16_block(t, g * unit, r1, 0, t.cols));
  }
}

inline void cut_cols(const Tensor& t, const std::string& name, uint64_t unit, Model& out) {
  for (uint64_t g = 0; g * unit < t.cols; ++g) {
    const uint64_t c1 = std::min(t.cols, (g + 1) * unit);
    out.add_bytes(moe_compute::kernels::group_name(name, g), t.rows, c1 - g * unit, bf16_block(t, 0, t.rows, g * unit, c1));
  }
}

inline void cut_flat(const Tensor& t, const std::string& name, uint64_t unit, Model& out) {
  const uint64_t n = t.rows * t.cols;
  for (uint64_t g = 0; g * unit < n; ++g) {
    const uint64_t e = std::min(n, (g + 1) * unit);
    out.add_bytes(moe_compute::kernels::group_name(name, g), 1, e - g * unit,
                  std::vector<uint8_t>(t.bytes.begin() + 2 * g * unit, t.bytes.begin() + 2 * e));
  }
}

// How one tensor of a model is stored cut.
struct CutRule {
  enum class Kind { Whole, Rows, Cols, Flat, Skip } kind = Kind::Whole;
  uint64_t unit = 0;
};

inline Model cut_model(const Model& m, const std::function<CutRule(const std::string&)>& rule) {
  Model c(0);
  for (const std::string& n : m.names()) {
    const Tensor& t = m[n];
    const CutRule r = rule(n);
    switch (r.kind) {
      case CutRule::Kind::Whole: c.add_bytes(n, t.rows, t.cols, t.bytes); break;
      case CutRule::Kind::Rows: cut_rows(t, n, r.unit, c); break;
      case CutRule::Kind::Cols: cut_cols(t, n, r.unit, c); break;
      case CutRule::Kind::Flat: cut_flat(t, n, r.unit, c); break;
      case CutRule::Kind::Skip: break;
    }
  }
  return c;
}

inline bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One session per rank, each on its own thread, through one in-memory
// window: begin, every layer, the head exchange, then the logits of `ids`
// per answered text. Answers each rank's logits; an error text fails the
// test with its rank.
inline std::vector<std::vector<float>> window_logits(moe_compute::kernels::fan::Fan& fan,
                                                     std::shared_ptr<const moe_compute::spec::FwdSpec> spec,
                                                     const std::vector<std::vector<uint32_t>>& texts,
                                                     const moe_compute::kernels::WeightReader& reader, uint64_t n,
                                                     const std::vector<uint32_t>& ids, uint64_t* windows = nullptr) {
  namespace fw = moe_compute::forward;
  MemWindow win(n);
  std::vector<std::vector<float>> got(n);
  std::vector<std::string> errors(n);
  std::vector<uint64_t> counts(n);
  std::vector<std::thread> threads;
  fw::Pick p;
  p.kind = fw::Pick::Kind::Logits;
  p.ids = ids;
  for (uint64_t r = 0; r < n; ++r) {
    threads.emplace_back([&, r] {
      const fw::TpWindowOps ops = win.ops(r, n);
      auto b = fw::session_begin(fan, spec, texts, reader, r, n);
      if (!b.ok()) {
        errors[r] = b.error();
        return;
      }
      fw::SessionState s = std::move(b.value().state);
      auto a = fw::tp_exchange_step(fan, s, std::move(b.value().answer), reader, ops);
      if (!a.ok() || !a.value().is_done()) {
        errors[r] = a.ok() ? "begin not done" : a.error();
        return;
      }
      auto loop = fw::fwd_run_stage_loop(fan, s, 0, reader, ops);
      if (!loop.ok() || !loop.value().all_done) {
        errors[r] = loop.ok() ? "the loop stopped for weights" : loop.error();
        return;
      }
      auto f = fw::finish_pick(fan, s, reader, p);
      if (!f.ok() || f.value().kind != fw::FinishAnswer::Kind::Exchange) {
        errors[r] = f.ok() ? "no head exchange" : f.error();
        return;
      }
      auto h = fw::tp_exchange_step(fan, s, f.value().exchange, reader, ops);
      auto g = fw::finish_pick(fan, s, reader, p);
      if (!h.ok() || !g.ok()) {
        errors[r] = !h.ok() ? h.error() : g.error();
        return;
      }
      got[r] = g.value().floats;
      for (const auto& [name, v] : s.stage_times) {
        if (name == "tp: windows (count)") counts[r] = v;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (uint64_t r = 0; r < n; ++r) EXPECT_EQ(errors[r], "") << "rank " << r << " of " << n;
  if (windows) *windows = counts[0];
  return got;
}

// The host route: every rank's session in this thread, each step run on every
// rank in rank order; while the ranks answer an exchange, every rank resumes
// with all ranks' parts (checked against the lengths each expects); a layer
// that needs its experts runs them (the reader holds them). Answers each
// rank's logits of `ids`, or an empty list after a failure it reports.
inline std::vector<std::vector<float>> host_logits(moe_compute::kernels::fan::Fan& fan,
                                                   std::shared_ptr<const moe_compute::spec::FwdSpec> spec,
                                                   const std::vector<std::vector<uint32_t>>& texts,
                                                   const moe_compute::kernels::WeightReader& reader, uint64_t n,
                                                   const std::vector<uint32_t>& ids,
                                                   const Model* need_only = nullptr) {
  namespace fw = moe_compute::forward;
  std::vector<fw::SessionState> st;
  std::vector<fw::StepAnswer> answers;
  for (uint64_t r = 0; r < n; ++r) {
    auto b = fw::session_begin(fan, spec, texts, reader, r, n);
    if (!b.ok()) {
      ADD_FAILURE() << "rank " << r << ": " << b.error();
      return {};
    }
    st.push_back(std::move(b.value().state));
    answers.push_back(std::move(b.value().answer));
  }
  // Carries the ranks' answers until every rank is done; false on a failure.
  auto settle = [&](uint64_t layer) {
    while (true) {
      if (answers[0].tag == fw::StepAnswer::Tag::Exchange) {
        fw::Parts parts;
        for (const auto& a : answers) parts.push_back(a.part);
        for (uint64_t r = 0; r < n; ++r) {
          auto lens = fw::pending_exchange_parts(st[r]);
          EXPECT_TRUE(lens.ok());
          for (uint64_t j = 0; lens.ok() && j < n; ++j) EXPECT_EQ(parts[j].size(), lens.value()[j]) << r << " " << j;
          auto a = fw::fwd_resume_step(fan, st[r], answers[r].kind, answers[r].layer, parts, reader);
          if (!a.ok()) {
            ADD_FAILURE() << "rank " << r << ": " << a.error();
            return false;
          }
          answers[r] = std::move(a).value();
        }
      } else if (answers[0].tag == fw::StepAnswer::Tag::Need) {
        for (uint64_t r = 0; r < n; ++r) {
          // With need_only, each rank's experts step gets exactly what its
          // own need list names.
          std::vector<moe_compute::kernels::GridView> listed;
          if (need_only != nullptr) {
            const std::string e = need_list_views(*need_only, answers[r].need, listed);
            if (!e.empty()) {
              ADD_FAILURE() << "rank " << r << ": " << e;
              return false;
            }
          }
          moe_compute::kernels::GridCells only(listed);
          auto a = fw::fwd_experts_step(fan, st[r], layer, need_only != nullptr ? only : reader);
          if (!a.ok()) {
            ADD_FAILURE() << "rank " << r << ": " << a.error();
            return false;
          }
          answers[r] = std::move(a).value();
        }
      } else {
        return true;
      }
    }
  };
  if (!settle(0)) return {};
  for (uint64_t l = 0; l < spec->layers.size(); ++l) {
    for (uint64_t r = 0; r < n; ++r) {
      auto a = fw::layer_mixer_step(fan, st[r], l, reader);
      if (!a.ok()) {
        ADD_FAILURE() << "rank " << r << " layer " << l << ": " << a.error();
        return {};
      }
      answers[r] = std::move(a).value();
    }
    if (!settle(l)) return {};
  }
  fw::Pick p;
  p.kind = fw::Pick::Kind::Logits;
  p.ids = ids;
  for (uint64_t r = 0; r < n; ++r) {
    auto f = fw::finish_pick(fan, st[r], reader, p);
    if (!f.ok() || f.value().kind != fw::FinishAnswer::Kind::Exchange) {
      ADD_FAILURE() << "rank " << r << ": " << (f.ok() ? "no head exchange" : f.error());
      return {};
    }
    answers[r] = f.value().exchange;
  }
  if (!settle(0)) return {};
  std::vector<std::vector<float>> out;
  for (uint64_t r = 0; r < n; ++r) {
    auto f = fw::finish_pick(fan, st[r], reader, p);
    if (!f.ok()) {
      ADD_FAILURE() << "rank " << r << ": " << f.error();
      return {};
    }
    out.push_back(f.value().floats);
  }
  return out;
}

}  // namespace fwd_test
