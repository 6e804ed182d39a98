# shard_scale_bench: one appender writing fresh logs of growing sizes and the
# open of each, beside fio appending the same bytes, in alternating rounds.
# shard_scale_bench.sh installs fio and runs it.
add_executable(shard_scale_bench ${CMAKE_CURRENT_LIST_DIR}/shard_scale_bench.cpp)
target_include_directories(shard_scale_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(shard_scale_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(shard_scale_bench PRIVATE orvane_engine benchmark::benchmark)
