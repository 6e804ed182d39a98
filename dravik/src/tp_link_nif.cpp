// The link NIFs: listeners and links, arming, single frames, the exchange over
// a list of links, windows for the model library, the process-wide tuning,
// the entry table and the kernel-TLS probe. Each entry decodes its terms,
// takes the link's lock, calls one step of orvane_engine/src/link and
// encodes the answer; a failure is {error, Message} with the step's message.
#include <arpa/inet.h>
#include <sys/random.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/utf8.hpp"
#include "dravik/src/entry_table.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/link/frame.hpp"
#include "orvane_engine/src/link/link.hpp"
#include "orvane_engine/src/link/sock_ops.hpp"
#include "orvane_engine/src/link/window.hpp"

namespace dravik::tp_link_nif {
namespace {

namespace tl = orvane_engine::link;
namespace abi = base::tp_abi;
using nif::Bytes;
using nif::Env;
using nif::Res;
using nif::Term;

// The enumerators are indices into link_atoms, so the two lists must keep the same order.
enum LinkAtom : size_t { kByTuple };
nif::AtomGroup<1> link_atoms{{"by_tuple"}};

// Stands in the rank's place when an exchange failure belongs to no single link. It is the largest
// 64-bit value, so it does not collide with the index of a real slot.
constexpr uint64_t kNoRank = UINT64_MAX;

const std::string kAddressRefusal = "refused: an IPv4 address is 4 bytes";
const std::string kPoisonedText = "state: the link's lock is poisoned";

// A TCP port is 16 bits: a wider number cut to them would name another port.
std::optional<uint16_t> tcp_port(uint32_t port) {
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::string port_refusal(uint32_t port) {
  return "refused: a port is 0..65535, not " + std::to_string(port);
}

nif::Atom ok_atom() { return nif::Atom{nif::builtin_atoms[nif::kOk]}; }

// The four bytes are copied without a swap, so the number keeps network byte order in memory: 127,
// 0, 0, 1 gives the same value as the htonl call in the probe. Any other length gives no address,
// an IPv6 one of 16 bytes included.
std::optional<uint32_t> ipv4(Bytes b) {
  if (b.size() != 4) return std::nullopt;
  uint32_t a;
  std::memcpy(&a, b.data(), 4);
  return a;
}

// Reverse of ipv4: the bytes go out in the order they lie in memory. The view points at this
// function's own parameter, so the binary has to be a copy.
Term address_term(Env env, uint32_t addr) {
  return nif::binary_from_bytes(env, Bytes(reinterpret_cast<const uint8_t*>(&addr), 4));
}

// Only the message crosses to the caller; other details of the step's error stay behind.
nif::Error link_error(const tl::TpLinkError& e) { return nif::error(e.message); }

// Puts a new link into a cell that joins it with its lock. The resource holds the cell through a
// shared_ptr, and read_slots hands out further shares, so the cell can outlive the link term while
// a slot list still refers to it.
Res<TpLinkRes> new_link_res(const tl::TpLink& link) {
  return nif::make_resource<TpLinkRes>(std::make_shared<tl::LinkCell>(link));
}

// Reads a list of slots: a link resource gives its cell, any other term an
// empty slot. Not a list raises badarg; an improper tail panics.
std::vector<std::shared_ptr<tl::LinkCell>> read_slots(Env env, Term list) {
  if (!enif_is_list(env.raw, list)) throw nif::Failure::bad_arg();
  std::vector<std::shared_ptr<tl::LinkCell>> slots;
  nif::Raw head, tail = list;
  while (enif_get_list_cell(env.raw, tail, &head, &tail)) {
    void* base = nullptr;
    ErlNifResourceType* type = nif::ResourceType<TpLinkRes>::handle;
    // The payload may be touched only after all three tests: the resource type is registered, the
    // term is of that type, and the payload behind it was really constructed. A term that fails
    // one of them becomes an empty slot.
    if (type != nullptr && enif_get_resource(env.raw, head, type, &base) &&
        nif::ResourceType<TpLinkRes>::constructed(base)) {
      slots.push_back(nif::ResourceType<TpLinkRes>::payload(base)->cell);
    } else {
      slots.push_back(nullptr);
    }
  }
  // enif_get_list_cell stops in the same way at the proper end and at an improper tail; only this
  // test tells the two apart.
  if (!enif_is_empty_list(env.raw, tail)) nif::panic("improper list");
  return slots;
}

// ---- listeners and links -------------------------------------------------------

nif::Result<std::tuple<Res<TpListenRes>, uint32_t>> tp_link_listen(Bytes address, uint32_t port) {
  const std::optional<uint32_t> addr = ipv4(address);
  if (!addr) return nif::error(kAddressRefusal);
  const std::optional<uint16_t> p = tcp_port(port);
  if (!p) return nif::error(port_refusal(port));
  auto l = tl::listen_local(*addr, *p);
  if (!l.ok()) return link_error(l.error());
  return std::tuple{nif::make_resource<TpListenRes>(l.value().fd), uint32_t{l.value().port}};
}

nif::Result<std::tuple<Res<TpLinkRes>, Term, uint32_t>> tp_link_accept(Env env, Res<TpListenRes> listener,
                                                                       Term allowed, uint32_t deadline) {
  // Three cases reach the engine or are stopped here. The by_tuple atom leaves this optional
  // unset, a list sets it, and any other term is refused. An empty list is still a set optional,
  // with no addresses in it, and so differs from by_tuple.
  std::optional<std::vector<uint32_t>> list;
  if (enif_is_list(env.raw, allowed)) {
    std::vector<uint32_t> addrs;
    nif::Raw head, tail = allowed;
    // Two flags let a wrong kind of element win over a wrong size. For a list of a 3-byte binary
    // followed by an atom, the walk goes on past the binary, meets the atom, and the caller is
    // told about the list's form and not about the address length.
    bool all_binaries = true;
    bool all_four = true;
    while (enif_get_list_cell(env.raw, tail, &head, &tail)) {
      ErlNifBinary bin;
      if (!enif_inspect_binary(env.raw, head, &bin)) {
        all_binaries = false;
        break;
      }
      if (bin.size != 4) {
        all_four = false;
        continue;
      }
      uint32_t a;
      std::memcpy(&a, bin.data, 4);
      addrs.push_back(a);
    }
    // The walk also ends at an improper tail, which counts as a wrong form and is refused here,
    // where read_slots panics on it. After a break the flag is already down and the tail needs no
    // look.
    if (all_binaries && !enif_is_empty_list(env.raw, tail)) all_binaries = false;
    if (!all_binaries) return nif::error("refused: allowed is a list of 4-byte addresses or :by_tuple");
    if (!all_four) return nif::error(kAddressRefusal);
    list = std::move(addrs);
  } else if (allowed.raw != link_atoms[kByTuple].raw) {
    return nif::error("refused: allowed is a list of 4-byte addresses or :by_tuple");
  }
  // No link lock is taken, as the link does not exist yet; it gets its cell only once the accept
  // has succeeded.
  auto acc = tl::link_accept(listener->fd, list, deadline);
  if (!acc.ok()) return link_error(acc.error());
  return std::tuple{new_link_res(acc.value().link), address_term(env, acc.value().peer_addr),
                    uint32_t{acc.value().peer_port}};
}

// Binding and connecting are separate calls, so the caller learns the local port before
// tp_link_connect is run on the same link and can tell the peer about it.
nif::Result<std::tuple<Res<TpLinkRes>, uint32_t>> tp_link_bind(Bytes address) {
  const std::optional<uint32_t> addr = ipv4(address);
  if (!addr) return nif::error(kAddressRefusal);
  auto b = tl::bind_local(*addr);
  if (!b.ok()) return link_error(b.error());
  return std::tuple{new_link_res(b.value().first), uint32_t{b.value().second}};
}

nif::Result<nif::Atom> tp_link_connect(Res<TpLinkRes> link, Bytes peer, uint32_t port, uint32_t deadline) {
  // The lock comes before the argument checks, so a poisoned link is reported ahead of a bad
  // address or port. The guard lives to the end of the call, which means that other calls taking
  // this link's lock wait for up to the whole connect.
  auto g = link->cell->lock();
  if (!g) return nif::error(kPoisonedText);
  const std::optional<uint32_t> addr = ipv4(peer);
  if (!addr) return nif::error(kAddressRefusal);
  const std::optional<uint16_t> p = tcp_port(port);
  if (!p) return nif::error(port_refusal(port));
  if (auto c = tl::link_connect(**g, *addr, *p, deadline); !c.ok()) {
    return link_error(c.error());
  }
  return ok_atom();
}

// The native copies of the keys are wiped by the arming, on every path; the
// caller's binaries are never written.
nif::Result<nif::Atom> tp_link_arm(Res<TpLinkRes> link, Bytes tx, Bytes rx) {
  // The lengths are checked before any key byte is copied, so these returns leave nothing to wipe.
  // The copies below rely on TpKeyMaterial being exactly the 44 bytes 32 + 4 + 8, laid out in that
  // order.
  if (tx.size() != sizeof(tl::TpKeyMaterial)) return nif::error("refused: tx is key 32 || salt 4 || iv 8 = 44 bytes");
  if (rx.size() != sizeof(tl::TpKeyMaterial)) return nif::error("refused: rx is key 32 || salt 4 || iv 8 = 44 bytes");
  tl::TpKeyMaterial txm, rxm;
  std::memcpy(&txm, tx.data(), sizeof txm);
  std::memcpy(&rxm, rx.data(), sizeof rxm);
  auto g = link->cell->lock();
  // This path returns before link_arm_ktls, which does the wiping on the other paths, so the two
  // copies have to be wiped by hand here. A new early return between the copy and the arming would
  // need the same.
  if (!g) {
    tl::wipe(txm);
    tl::wipe(rxm);
    return nif::error(kPoisonedText);
  }
  if (auto a = tl::link_arm_ktls(**g, txm, rxm); !a.ok()) return link_error(a.error());
  return ok_atom();
}

nif::Result<uint64_t> tp_link_send(Res<TpLinkRes> link, Bytes header, Bytes payload, uint32_t deadline) {
  // send_frame is given a bare pointer for the header and no length, so a shorter binary would be
  // read past its end.
  if (header.size() != abi::kHeaderBytes) return nif::error("refused: the frame header is 32 bytes");
  auto g = link->cell->lock();
  if (!g) return nif::error(kPoisonedText);
  if (auto s = tl::send_frame(**g, header.data(), payload.data(), payload.size(), deadline); !s.ok()) {
    return link_error(s.error());
  }
  // Read while the lock is still held, so the count belongs to this send and not to a later one by
  // another process.
  return (*g)->records_used;
}

// The header and the payload are answered as two separate binaries, both copied from the received
// frame. The lock is held while waiting for the peer, so a send on the same link waits until the
// frame is in or the deadline has passed.
nif::Result<std::tuple<Term, Term>> tp_link_recv(Env env, Res<TpLinkRes> link, uint32_t max_payload,
                                                 uint32_t deadline) {
  auto g = link->cell->lock();
  if (!g) return nif::error(kPoisonedText);
  auto f = tl::recv_frame(**g, max_payload, deadline);
  if (!f.ok()) return link_error(f.error());
  auto h = nif::binary_from_bytes_or_error(env, Bytes(f.value().header.data(), abi::kHeaderBytes), "frame");
  auto p = nif::binary_from_bytes_or_error(env, Bytes(f.value().payload.data(), f.value().payload.size()), "frame");
  // The frame has already been taken off the link at this point, so a retry could not fetch it
  // again; a failed allocation therefore panics and is not answered as an error.
  if (!h.ok() || !p.ok()) nif::panic("allocate a frame binary");
  return std::tuple{h.value(), p.value()};
}

nif::Result<nif::Atom> tp_link_swap(Res<TpLinkRes> target, Res<TpLinkRes> fresh) {
  // The cells are compared, not the resource terms, because it is the cells that get locked below
  // and one cell cannot be locked twice.
  if (target->cell == fresh->cell) return nif::error("refused: a link cannot be swapped with itself");
  // Both locks in the one global order: two swaps of the same pair in
  // opposite roles cannot deadlock.
  auto both = tl::LinkCell::lock_all_even_poisoned({target->cell.get(), fresh->cell.get()});
  // The locks were taken even if poisoned, so the state is tested here with both held, and the
  // message can say which of the two links it concerns. The guards are then used in argument
  // order, the target first.
  if (target->cell->poisoned()) return nif::error(kPoisonedText);
  if (fresh->cell->poisoned()) return nif::error("state: the fresh link's lock is poisoned");
  if (auto s = tl::link_swap(*both[0], *both[1]); !s.ok()) return link_error(s.error());
  return ok_atom();
}

// A poisoned lock still closes: ok always means the socket is closed.
nif::Atom tp_link_close(Res<TpLinkRes> link) {
  link->cell->close();
  return ok_atom();
}

// The state and both counters are read under one lock, so they describe the same moment. The
// state's name is copied into a string of its own for the answer.
nif::Result<std::tuple<std::string, uint64_t, uint64_t>> tp_link_info(Res<TpLinkRes> link) {
  auto g = link->cell->lock();
  if (!g) return nif::error(kPoisonedText);
  return std::tuple{std::string(tl::state_name((*g)->state)), (*g)->records_used, (*g)->records_received};
}

// ---- tuning, the table, the probe ----------------------------------------------------

using Tuning = std::tuple<uint32_t, uint32_t, bool, uint64_t, uint64_t>;

// Relaxed loads keep each value whole but order nothing between them, so under concurrent calls
// the five need not form one snapshot. The last two are counters: the tuning call reports them and
// does not reset them.
Tuning tuning_tuple() {
  tl::TpLinkTuning& t = tl::tuning();
  return {t.spin_us.load(std::memory_order_relaxed), t.busy_poll_us.load(std::memory_order_relaxed),
          t.quickack.load(std::memory_order_relaxed), t.option_failures.load(std::memory_order_relaxed),
          t.spin_episodes.load(std::memory_order_relaxed)};
}

// The settings are shared by the whole process, so a call changes them for all links and not for
// one. The answer is read back after the stores, so a tuning call running at the same time may
// show in it.
Tuning tp_link_tune(uint32_t spin_us, uint32_t busy_poll_us, bool quickack) {
  tl::TpLinkTuning& t = tl::tuning();
  t.spin_us.store(spin_us, std::memory_order_relaxed);
  t.busy_poll_us.store(busy_poll_us, std::memory_order_relaxed);
  t.quickack.store(quickack, std::memory_order_relaxed);
  return tuning_tuple();
}

Tuning tp_link_tuning() { return tuning_tuple(); }

// The table's address is given as a plain number and means something only inside this operating
// system process. The ABI number goes with it so that a reader can compare it before following the
// address.
std::tuple<uint64_t, uint64_t> tp_entry() {
  return {reinterpret_cast<uintptr_t>(engine_entries().tp_table), abi::kTpEntryAbi};
}

// A loopback pair armed both ways with fresh random materials (never fixed
// ones: a fixed key would be armed on every probe of every process).
nif::Result<nif::Atom> tp_link_probe() {
  const uint32_t loopback = htonl(0x7f000001u);
  // Port 0 asks the kernel for a free port, so probes running side by side do not compete for one;
  // the connect below uses the port that came back.
  auto l = tl::listen_local(loopback, 0);
  if (!l.ok()) return link_error(l.error());
  // Every return after this point closes the listener and both links through the destructor. The
  // links start out empty and are filled as the probe proceeds, so link_close also runs on a link
  // that was not opened when an early step fails.
  struct Closer {
    int listen_fd;
    tl::TpLink a{}, b{};
    ~Closer() {
      tl::sock_ops().close(listen_fd);
      tl::link_close(a);
      tl::link_close(b);
    }
  } sockets{l.value().fd};
  auto bound = tl::bind_local(loopback);
  if (!bound.ok()) return link_error(bound.error());
  sockets.a = bound.value().first;
  // A single thread can connect first and accept afterwards, because the kernel completes the TCP
  // handshake for a listening socket and queues the connection. The allowed list then admits the
  // loopback address alone.
  if (auto c = tl::link_connect(sockets.a, loopback, l.value().port, 1000); !c.ok()) return link_error(c.error());
  auto acc = tl::link_accept(l.value().fd, std::vector<uint32_t>{loopback}, 1000);
  if (!acc.ok()) return link_error(acc.error());
  sockets.b = acc.value().link;
  tl::TpKeyMaterial m[4];
  // Only the first two of the four materials are drawn, one for each direction. A short or failed
  // draw may have filled part of them, so both are wiped before the return.
  if (getrandom(m, sizeof(tl::TpKeyMaterial) * 2, 0) != static_cast<ssize_t>(sizeof(tl::TpKeyMaterial) * 2)) {
    tl::wipe(m[0]);
    tl::wipe(m[1]);
    return link_error(tl::err_sys("getrandom", errno));
  }
  // The second end gets the same two materials crossed: what the first sends with, m[0], the
  // second receives with as m[3], and m[1] returns as m[2]. They must be copied before the first
  // arming, because that wipes the pair it is given.
  m[2] = m[1];
  m[3] = m[0];
  if (auto a = tl::link_arm_ktls(sockets.a, m[0], m[1]); !a.ok()) {
    // The failed arming has wiped m[0] and m[1], but the crossed copies have not been handed over
    // yet and would stay on the stack. The second arming below needs no such step, since it wipes
    // its own pair.
    tl::wipe(m[2]);
    tl::wipe(m[3]);
    return link_error(a.error());
  }
  if (auto a = tl::link_arm_ktls(sockets.b, m[2], m[3]); !a.ok()) return link_error(a.error());
  return ok_atom();
}

// ---- windows and the exchange -----------------------------------------------------------

nif::Result<std::tuple<Res<TpWindowRes>, uint64_t>> tp_window_body(Env env, Term links, uint64_t own_rank) {
  std::vector<std::shared_ptr<tl::LinkCell>> slots = read_slots(env, links);
  auto w = tl::window_check_slots(std::move(slots));
  if (!w.ok()) return link_error(w.error());
  // The window finds its own rank from the slot that holds no link, and the caller says which rank
  // it believes it has. For the list link, nil, link the own rank is 1; a caller that passes 2 is
  // refused, so the two cannot work with different ranks.
  if (w.value()->own_rank() != own_rank) {
    return nif::error("refused: the own (nil) slot is rank " + std::to_string(w.value()->own_rank()) +
                      ", not rank " + std::to_string(own_rank));
  }
  // Read before the window is moved into the resource, because w no longer holds it afterwards.
  const uint64_t handle = w.value()->handle();
  return std::tuple{nif::make_resource<TpWindowRes>(std::move(w.value())), handle};
}

// The links list is read slot by slot: a window of more slots than any
// cluster has ranks is read on a dirty scheduler, not the caller's.
constexpr size_t kOnTheSpotSlots = 4096;

// Counts the list's cells to decide where the work runs, and decodes nothing itself. The count
// stops at 4097, so even a huge list costs the normal scheduler a bounded walk. A term that is not
// a list counts 0 cells and gets its badarg from tp_window_body.
nif::Continuation tp_window(Env env, Term links, Term own_rank) {
  nif::Raw head, tail = links.raw;
  size_t cells = 0;
  while (cells <= kOnTheSpotSlots && enif_get_list_cell(env.raw, tail, &head, &tail)) ++cells;
  const std::array<nif::Raw, 2> args{links.raw, own_rank.raw};
  // 4096 cells are still handled in place and 4097 are rescheduled. Both ways run the same body on
  // the same two raw terms, so the answer does not depend on the route.
  if (cells <= kOnTheSpotSlots) return nif::Continuation::done(nif::entry<&tp_window_body>(env.raw, 2, args.data()));
  return nif::Continuation::again(
      nif::reschedule<&tp_window_body>("tp_window", nif::kDirtyCpu, std::vector<nif::Raw>(args.begin(), args.end())));
}

// An exchange failure is {error, {Rank, Message}}, unlike the plain {error, Message} of the other
// entries, so that the caller can tell which peer's link failed.
Term exchange_error(Env env, uint64_t rank, std::string_view message) {
  const Term reason = enif_make_tuple2(env.raw, nif::encode(env, rank), nif::binary_from_text(env, message));
  return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kError], reason);
}


// Sends one frame over the links of a window and collects the peers' payloads, with expect[r] as
// the size awaited from rank r. The window is built for this call from the link list and dropped
// at its end.
Term tp_exchange_all(Env env, Term links, Bytes header, Bytes payload, std::vector<uint32_t> expect,
                     uint32_t deadline) {
  if (header.size() != abi::kHeaderBytes) return exchange_error(env, kNoRank, "refused: the frame header is 32 bytes");
  std::vector<std::shared_ptr<tl::LinkCell>> slots = read_slots(env, links);
  auto w = tl::window_check_slots(std::move(slots));
  if (!w.ok()) return exchange_error(env, kNoRank, w.error().message);
  tl::TpWindow& window = *w.value();
  const uint64_t own = window.own_rank();
  uint64_t total = 0;
  for (uint64_t r = 0; r < expect.size(); ++r) {
    // The own slot receives nothing, so its entry is left out whatever it says: with own rank 1,
    // expect 10, 99, 20 gives a total of 30.
    if (r != own) total += expect[r];
  }
  std::optional<nif::Binary> out = nif::Binary::try_alloc(total);
  if (!out) return exchange_error(env, kNoRank, "sys: allocate the window's answer");
  abi::TpErrorRecord err{};
  // Preset to -1 so that a failure not tied to a link is recognised below and answered with
  // kNoRank; a 0 would blame rank 0.
  err.rank = -1;
  const int64_t n = tl::window_exchange(window, header.data(), payload.data(), payload.size(), expect.data(),
                                        expect.size(), out->data(), total, deadline, &err);
  if (n < 0) {
    const uint64_t rank = err.rank < 0 ? kNoRank : static_cast<uint64_t>(err.rank);
    return exchange_error(env, rank, abi::error_message(err));
  }
  // The payloads arrive in one buffer, which becomes a single binary. The parts are sub-binaries
  // of it and cost no copy, but one part that is kept alive keeps the whole buffer alive.
  const Term whole = out->into_term(env);
  std::vector<nif::Raw> parts;
  uint64_t at = 0;
  for (uint64_t r = 0; r < expect.size(); ++r) {
    // Must skip the same slot as the sum above, and at must stay where it is, or the later parts
    // would be cut from the wrong place. With sizes 10, 99, 20 and own rank 1 the parts start at 0
    // and 10, with nil between them.
    if (r == own) {
      parts.push_back(nif::builtin_atoms[nif::kNil]);
      continue;
    }
    parts.push_back(enif_make_sub_binary(env.raw, whole, at, expect[r]));
    at += expect[r];
  }
  const Term list = enif_make_list_from_array(env.raw, parts.data(), static_cast<unsigned>(parts.size()));
  return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kOk], list);
}

}  // namespace

// The entries that take a deadline, and the probe with its one-second limits, run on dirty I/O
// schedulers, where waiting for a peer does not hold up ordinary processes. tp_window starts on a
// normal scheduler and moves itself when its list is long.
KORVEL_NIF(tp_link_listen, nif::kNormal);
KORVEL_NIF(tp_link_accept, nif::kDirtyIo);
KORVEL_NIF(tp_link_bind, nif::kNormal);
KORVEL_NIF(tp_link_connect, nif::kDirtyIo);
KORVEL_NIF(tp_link_arm, nif::kNormal);
KORVEL_NIF(tp_link_send, nif::kDirtyIo);
KORVEL_NIF(tp_link_recv, nif::kDirtyIo);
KORVEL_NIF(tp_exchange_all, nif::kDirtyIo);
KORVEL_NIF(tp_window, nif::kNormal);
KORVEL_NIF(tp_link_tune, nif::kNormal);
KORVEL_NIF(tp_link_tuning, nif::kNormal);
KORVEL_NIF(tp_entry, nif::kNormal);
KORVEL_NIF(tp_link_info, nif::kNormal);
KORVEL_NIF(tp_link_swap, nif::kNormal);
KORVEL_NIF(tp_link_close, nif::kNormal);
KORVEL_NIF(tp_link_probe, nif::kDirtyIo);

}  // namespace dravik::tp_link_nif
