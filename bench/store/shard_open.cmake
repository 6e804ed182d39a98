# shard_open_bench: the open of a shard log with an adopted image and a tail,
# and of the same log without an image (scan rebuild), each beside fio
# reading what that open must read, in alternating rounds.
# shard_open_bench.sh installs fio and runs it.
add_executable(shard_open_bench ${CMAKE_CURRENT_LIST_DIR}/shard_open_bench.cpp)
target_include_directories(shard_open_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(shard_open_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(shard_open_bench PRIVATE orvane_engine benchmark::benchmark)
