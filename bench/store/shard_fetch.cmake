# shard_fetch_bench: cold batch fetches beside fio random 4 KiB reads of the
# same image file, and warm single and batch fetches beside LMDB random gets
# of the same keys (and RocksDB's, for reference), in alternating rounds.
# shard_fetch_bench.sh installs fio, LMDB and RocksDB, builds the benchmark
# against them and runs both modes; built without them the warm run fails.
add_executable(shard_fetch_bench ${CMAKE_CURRENT_LIST_DIR}/shard_fetch_bench.cpp)
target_include_directories(shard_fetch_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(shard_fetch_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(shard_fetch_bench PRIVATE orvane_engine benchmark::benchmark)
korvel_bench_peer(shard_fetch_bench LMDB)
korvel_bench_peer(shard_fetch_bench ROCKSDB)
