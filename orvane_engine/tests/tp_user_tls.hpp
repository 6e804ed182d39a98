// A record layer in user space that stands in for the kernel's TLS, for tests
// on machines whose kernel has no "tls" upper-layer protocol.
//
// Installed as the link's socket table, it takes the same calls the kernel
// would: TCP_ULP "tls" marks the socket, TLS_TX and TLS_RX hand over the two
// 56-byte crypto records, and from then on every byte of the stream travels
// as AES-256-GCM records (TLS 1.3 framing: a 5-byte header as the additional
// data, the inner content type after the plaintext, a 16-byte tag; the nonce
// is salt || iv with the record sequence XORed into its last 8 bytes). A
// record that fails authentication makes the next read on the socket answer
// EBADMSG, as the kernel's does.
//
// How: once both keys are in, the socket's descriptor number is moved onto one
// end of a socket pair, and a thread of this layer carries bytes between the
// pair's other end (plaintext) and the TCP socket (records). The link sees an
// ordinary non-blocking socket; the peer sees only ciphertext.
//
// Linked by tests and benchmarks only (OpenSSL's libcrypto).
#pragma once

#include <atomic>
#include <cstdint>

#include "orvane_engine/src/link/sock_ops.hpp"

namespace tp_test {

// The layer's socket table.
const orvane_engine::link::TpSockOps& user_tls_ops();

// Installs the layer as the table in force.
void install_user_tls();

// Faults injected into the layer's read and write calls: the next call on a
// TLS socket answers -1 with this errno (0: none), once.
extern std::atomic<int> g_read_fault;
extern std::atomic<int> g_write_fault;

// Waits up to `ms` for every carrier thread to finish (each does once the
// link has closed its end and the pending records are out).
bool wait_carriers(int ms);

// Records the layer has encrypted and decrypted (all sockets).
extern std::atomic<uint64_t> g_records_sealed;
extern std::atomic<uint64_t> g_records_opened;

}  // namespace tp_test
