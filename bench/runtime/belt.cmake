# belt_bench: lookups of resident pages from every core at once beside one
# thread, in alternating rounds.
add_executable(belt_bench ${CMAKE_CURRENT_LIST_DIR}/belt_bench.cpp)
target_include_directories(belt_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(belt_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(belt_bench PRIVATE orvane_engine benchmark::benchmark)
