# edge_scan_bench: the value histogram and the edge-destination counts over a
# belt-resident log of edges, beside a plain u64 sweep of the same bytes.
korvel_bench(edge_scan_bench AVX2 orvane_engine)
target_compile_definitions(edge_scan_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
