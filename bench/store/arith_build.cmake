# arith_build_bench: the full build of an arith image from a 50-million
# container log, beside fio reading the same log bytes sequentially.
add_executable(arith_build_bench ${CMAKE_CURRENT_LIST_DIR}/arith_build_bench.cpp)
target_include_directories(arith_build_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(arith_build_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(arith_build_bench PRIVATE orvane_engine benchmark::benchmark)
