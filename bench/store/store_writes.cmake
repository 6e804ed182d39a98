# store_writes_bench: validated multi-slice appends over 4 shards beside our
# plain appends and fio, and tombstones beside RocksDB deletes (built with
# RocksDB when Debian's librocksdb-dev is installed; otherwise its rows
# print n/a).
add_executable(store_writes_bench ${CMAKE_CURRENT_LIST_DIR}/store_writes_bench.cpp)
target_include_directories(store_writes_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(store_writes_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(store_writes_bench PRIVATE orvane_engine benchmark::benchmark)
korvel_bench_peer(store_writes_bench ROCKSDB)
