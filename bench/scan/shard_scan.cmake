# shard_scan_bench: the count and histogram scans over a belt-resident image
# beside a plain u64 sweep of the same bytes, and the cold count beside fio
# reading the image file. shard_scan_bench.sh installs fio and runs it.
add_executable(shard_scan_bench ${CMAKE_CURRENT_LIST_DIR}/shard_scan_bench.cpp)
target_include_directories(shard_scan_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(shard_scan_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(shard_scan_bench PRIVATE orvane_engine benchmark::benchmark)
