# text_scan_bench: the case-insensitive text scan beside ripgrep and GNU grep,
# one thread each, over the same log bytes.
add_executable(text_scan_bench ${CMAKE_CURRENT_LIST_DIR}/text_scan_bench.cpp)
target_include_directories(text_scan_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(text_scan_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(text_scan_bench PRIVATE orvane_engine benchmark::benchmark)
