# conveyor_bench: a sequential O_DIRECT sweep of one file through the I/O
# conveyor beside fio on the same file, in alternating rounds, and the cost of
# a pooled ring lease beside building a ring. conveyor_bench.sh installs fio,
# makes the file and runs it.
add_executable(conveyor_bench ${CMAKE_CURRENT_LIST_DIR}/conveyor_bench.cpp)
target_include_directories(conveyor_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(conveyor_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(conveyor_bench PRIVATE orvane_engine io_conveyor benchmark::benchmark)
