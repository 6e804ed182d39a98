# store_upkeep_bench: relocation with the belt emptied beside fio reading the
# same pages and writing them packed, and lock-free appends with the log
# runway on beside the same without it (fio writing the bytes twice as the
# floor). store_upkeep_bench.sh installs fio and runs it.
add_executable(store_upkeep_bench ${CMAKE_CURRENT_LIST_DIR}/store_upkeep_bench.cpp)
target_include_directories(store_upkeep_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(store_upkeep_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(store_upkeep_bench PRIVATE orvane_engine benchmark::benchmark)
