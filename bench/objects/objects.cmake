# objects_bench: owned-object puts over 4 shards beside RocksDB write batches
# (WAL on, no sync) and, for 16 MiB objects, fio sequential O_DIRECT writes;
# resident gets beside LMDB gets of the same keys in one read transaction.
# Built against RocksDB and LMDB when Debian's packages are installed;
# otherwise those rows print n/a.
add_executable(objects_bench ${CMAKE_CURRENT_LIST_DIR}/objects_bench.cpp)
target_include_directories(objects_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(objects_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(objects_bench PRIVATE orvane_engine benchmark::benchmark)
korvel_bench_peer(objects_bench ROCKSDB)
korvel_bench_peer(objects_bench LMDB)
