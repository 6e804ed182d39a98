# pattern_scan_bench: the pattern count over a belt-resident shard of stored
# text beside ripgrep and GNU grep over the same log bytes.
add_executable(pattern_scan_bench ${CMAKE_CURRENT_LIST_DIR}/pattern_scan_bench.cpp)
target_include_directories(pattern_scan_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(pattern_scan_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(pattern_scan_bench PRIVATE orvane_engine benchmark::benchmark)
