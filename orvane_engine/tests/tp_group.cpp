/*
 * Builds real loopback meshes for the link tests, either as one forked child per rank or as two
 * ends inside the calling process. In run_group the parent opens the listeners and draws the whole
 * key matrix before the first fork, so the children inherit both and need no exchange among
 * themselves. A child connects to the lower ranks, accepts the higher ones, arms its links, runs
 * the body and writes its answer into a pipe. The parent then reads the pipes in rank order and
 * reaps the children. ready_pair takes the same connect, accept and arm steps without a fork.
 */
#include "orvane_engine/tests/tp_group.hpp"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "orvane_engine/tests/tp_user_tls.hpp"

namespace tp_test {

// The sum is made in host order and swapped last: rank 2 gives 0x7f000003, which is 127.0.0.3.
uint32_t rank_addr(uint64_t rank) { return htonl(0x7f000001u + static_cast<uint32_t>(rank)); }

tl::TpKeyMaterial random_material() {
  tl::TpKeyMaterial m;
  if (getrandom(&m, sizeof m, 0) != static_cast<ssize_t>(sizeof m)) throw std::runtime_error("getrandom");
  return m;
}

namespace {

// Returns an empty string on success, else the error's message. Connecting down and accepting up
// gives one connection per pair: of 3 ranks, rank 1 connects to rank 0 and accepts rank 2.
std::string link_rank(Rank& me, const std::vector<tl::Listener>& listeners,
                      const std::vector<std::vector<tl::TpKeyMaterial>>& keys) {
  me.links.assign(me.ranks, nullptr);
  std::vector<tl::TpLink> raw(me.ranks);
  for (uint64_t j = 0; j < me.rank; ++j) {
    auto bound = tl::bind_local(rank_addr(me.rank));
    if (!bound.ok()) return bound.error().message;
    tl::TpLink l = bound.value().first;
    if (auto c = tl::link_connect(l, rank_addr(j), listeners[j].port, 10000); !c.ok()) return c.error().message;
    raw[j] = l;
  }
  std::vector<uint32_t> allowed;
  for (uint64_t j = me.rank + 1; j < me.ranks; ++j) allowed.push_back(rank_addr(j));
  for (uint64_t k = me.rank + 1; k < me.ranks; ++k) {
    auto acc = tl::link_accept(listeners[me.rank].fd, allowed, 10000);
    if (!acc.ok()) return acc.error().message;
    const uint64_t j = ntohl(acc.value().peer_addr) - 0x7f000001u;
    raw[j] = acc.value().link;
  }
  for (uint64_t j = 0; j < me.ranks; ++j) {
    if (j == me.rank) continue;
    // keys[i][j] covers the bytes from i to j, so the peer takes the same two entries swapped.
    tl::TpKeyMaterial tx = keys[me.rank][j], rx = keys[j][me.rank];
    if (auto a = tl::link_arm_ktls(raw[j], tx, rx); !a.ok()) return a.error().message;
    me.links[j] = std::make_shared<tl::LinkCell>(raw[j]);
  }
  auto w = tl::window_check_slots(me.links);
  if (!w.ok()) return w.error().message;
  me.window = w.value();
  return {};
}

}  // namespace

std::vector<std::string> run_group(uint64_t ranks, const std::function<std::string(Rank&)>& body) {
  install_user_tls();
  std::vector<tl::Listener> listeners;
  for (uint64_t r = 0; r < ranks; ++r) {
    auto l = tl::listen_local(rank_addr(r), 0);
    if (!l.ok()) throw std::runtime_error(l.error().message);
    listeners.push_back(l.value());
  }
  std::vector<std::vector<tl::TpKeyMaterial>> keys(ranks, std::vector<tl::TpKeyMaterial>(ranks));
  for (auto& row : keys) {
    for (auto& k : row) k = random_material();
  }
  std::vector<pid_t> pids;
  std::vector<int> pipes;
  for (uint64_t r = 0; r < ranks; ++r) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string answer;
      try {
        Rank me{r, ranks, nullptr, {}};
        std::string why = link_rank(me, listeners, keys);
        answer = why.empty() ? body(me) : "link: " + why;
        // What this rank sent must reach its peers before the process goes.
        me.window.reset();
        me.links.clear();
        wait_carriers(5000);
      } catch (const std::exception& e) {
        answer = std::string("panic: ") + e.what();
      }
      size_t at = 0;
      while (at < answer.size()) {
        const ssize_t w = write(fds[1], answer.data() + at, answer.size() - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      // _exit skips the exit handlers and stdio buffers that the fork copied from the test
      // process.
      _exit(0);
    }
    // Closed before the next fork, so no later child inherits this write end; while one stays
    // open, the read below sees no end of file.
    close(fds[1]);
    pids.push_back(pid);
    pipes.push_back(fds[0]);
  }
  for (const tl::Listener& l : listeners) close(l.fd);
  std::vector<std::string> out;
  for (uint64_t r = 0; r < ranks; ++r) {
    std::string text;
    char buf[65536];
    for (;;) {
      // Reading to the end before waitpid lets a child finish an answer larger than the pipe's
      // buffer.
      const ssize_t n = read(pipes[r], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(pipes[r]);
    int status = 0;
    while (waitpid(pids[r], &status, 0) < 0 && errno == EINTR) {
    }
    out.push_back(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "died");
  }
  return out;
}

Pair ready_pair() {
  install_user_tls();
  auto l = tl::listen_local(rank_addr(0), 0);
  if (!l.ok()) throw std::runtime_error(l.error().message);
  auto b = tl::bind_local(rank_addr(1));
  if (!b.ok()) throw std::runtime_error(b.error().message);
  tl::TpLink client = b.value().first;
  if (auto c = tl::link_connect(client, rank_addr(0), l.value().port, 5000); !c.ok()) {
    throw std::runtime_error(c.error().message);
  }
  auto acc = tl::link_accept(l.value().fd, std::nullopt, 5000);
  close(l.value().fd);
  if (!acc.ok()) throw std::runtime_error(acc.error().message);
  tl::TpLink server = acc.value().link;
  const tl::TpKeyMaterial m1 = random_material(), m2 = random_material();
  tl::TpKeyMaterial tx = m1, rx = m2;
  if (auto a = tl::link_arm_ktls(client, tx, rx); !a.ok()) throw std::runtime_error(a.error().message);
  // Arming wiped both variables, so they are filled again, mirrored for the server.
  tx = m2;
  rx = m1;
  if (auto a = tl::link_arm_ktls(server, tx, rx); !a.ok()) throw std::runtime_error(a.error().message);
  return {std::make_shared<tl::LinkCell>(client), std::make_shared<tl::LinkCell>(server)};
}

}  // namespace tp_test
