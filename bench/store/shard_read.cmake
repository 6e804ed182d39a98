# shard_read_bench: the measured reads beside their peers (warm reads beside
# LMDB, ring reads beside fio, resident sweeps beside a plain memory sweep),
# in alternating rounds. shard_read_bench.sh installs fio and LMDB and runs
# the three modes; without LMDB the warm peer prints n/a.
add_executable(shard_read_bench ${CMAKE_CURRENT_LIST_DIR}/shard_read_bench.cpp)
target_include_directories(shard_read_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(shard_read_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(shard_read_bench PRIVATE orvane_engine benchmark::benchmark)
korvel_bench_peer(shard_read_bench LMDB)
