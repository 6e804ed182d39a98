# ingest_parse_bench: the edge-line parse on one core beside a newline count of
# the same bytes, and the edge-list cursor over a file; for instruction counts
# under callgrind as much as for rates.
add_executable(ingest_parse_bench ${CMAKE_CURRENT_LIST_DIR}/ingest_parse_bench.cpp)
target_include_directories(ingest_parse_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(ingest_parse_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(ingest_parse_bench PRIVATE orvane_engine benchmark::benchmark)
