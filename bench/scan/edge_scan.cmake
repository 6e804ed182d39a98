# edge_scan_bench: the value histogram and the edge-destination counts over a
# belt-resident log of edges, beside a plain u64 sweep of the same bytes.
add_executable(edge_scan_bench ${CMAKE_CURRENT_LIST_DIR}/edge_scan_bench.cpp)
target_include_directories(edge_scan_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(edge_scan_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(edge_scan_bench PRIVATE orvane_engine benchmark::benchmark)
target_compile_definitions(edge_scan_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
