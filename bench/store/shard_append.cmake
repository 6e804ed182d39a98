# shard_append_bench: appends of 64 KiB, 1 MiB and 8 MiB batches with 1, 4
# and 16 appenders through the write ring, beside fio writing the same block
# size sequentially with O_DIRECT on the same filesystem.
add_executable(shard_append_bench ${CMAKE_CURRENT_LIST_DIR}/shard_append_bench.cpp)
target_include_directories(shard_append_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(shard_append_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(shard_append_bench PRIVATE orvane_engine benchmark::benchmark)
korvel_bench_peer(shard_append_bench LMDB)
korvel_bench_peer(shard_append_bench ROCKSDB)
