// LMDB as the peer of the store's warm reads: an environment beside the
// store's log holding the same 64-byte containers under the same integer
// keys, written in one transaction in key order, for the fetch and measured
// read benchmarks to read with the same keys.
#pragma once

#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace bench {

// Ends the program with its text.
using LmdbDie = void (*)(const std::string& what);

struct LmdbPeer {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::string dir;
};

inline void lmdb_check(int rc, const char* what, LmdbDie die) {
  if (rc != 0) die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

// `log`.lmdb holding the ids [first, first + count), each id's container as
// `fill` writes it.
inline LmdbPeer lmdb_build(const std::string& log, uint64_t first, uint64_t count, void (*fill)(uint8_t*, uint64_t),
                           LmdbDie die) {
  LmdbPeer p;
  p.dir = log + ".lmdb";
  ::mkdir(p.dir.c_str(), 0755);
  lmdb_check(mdb_env_create(&p.env), "create", die);
  lmdb_check(mdb_env_set_mapsize(p.env, count * 256 + (256 << 20)), "mapsize", die);
  lmdb_check(mdb_env_set_maxreaders(p.env, 1024), "maxreaders", die);
  lmdb_check(mdb_env_open(p.env, p.dir.c_str(), MDB_NOSYNC | MDB_NOTLS, 0644), "open", die);
  MDB_txn* txn = nullptr;
  lmdb_check(mdb_txn_begin(p.env, nullptr, 0, &txn), "begin", die);
  lmdb_check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &p.dbi), "dbi", die);
  uint8_t c[64];
  for (uint64_t id = first; id < first + count; ++id) {
    fill(c, id);
    MDB_val k{sizeof id, &id}, v{64, c};
    lmdb_check(mdb_put(txn, p.dbi, &k, &v, MDB_APPEND), "put", die);
  }
  lmdb_check(mdb_txn_commit(txn), "commit", die);
  return p;
}

inline void lmdb_remove(LmdbPeer& p) {
  if (p.env != nullptr) mdb_env_close(p.env);
  p.env = nullptr;
  for (const char* f : {"/data.mdb", "/lock.mdb"}) ::unlink((p.dir + f).c_str());
  ::rmdir(p.dir.c_str());
}

}  // namespace bench
