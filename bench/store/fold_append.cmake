# fold_append_bench: 1 MiB appends from 1 and 4 appenders with a histogram
# fold armed beside the same appends with none, at three sizes.
add_executable(fold_append_bench ${CMAKE_CURRENT_LIST_DIR}/fold_append_bench.cpp)
target_include_directories(fold_append_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(fold_append_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(fold_append_bench PRIVATE orvane_engine benchmark::benchmark)
