# residency_bench: the ID-run plane's merge of 8 level-0 runs into one level-1
# run beside RocksDB compacting 8 level-0 files of the same keys and values
# (built with RocksDB when Debian's librocksdb-dev is installed; otherwise
# its rows print n/a), and fio writing and reading the same bytes.
add_executable(residency_bench ${CMAKE_CURRENT_LIST_DIR}/residency_bench.cpp)
target_include_directories(residency_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(residency_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(residency_bench PRIVATE orvane_engine benchmark::benchmark)
korvel_bench_peer(residency_bench ROCKSDB)

# relocation_payoff_bench: a cold batch fetch of hot ids before and after the
# janitor's relocation steps, beside fio's random 4 KiB reads (before) and its
# 1 MiB reads of the relocated pages (after).
add_executable(relocation_payoff_bench ${CMAKE_CURRENT_LIST_DIR}/relocation_payoff_bench.cpp)
target_include_directories(relocation_payoff_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(relocation_payoff_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(relocation_payoff_bench PRIVATE orvane_engine benchmark::benchmark)
