# graph_reach_bench: warm reachability over power-law fat images beside
# igraph's BFS (and networkx's at small sizes) on the same edge list, and
# the cold traversal beside fio on the image.
# graph_reach_bench.sh installs the peers and runs it.
korvel_bench(graph_reach_bench AVX2 orvane_engine)
target_compile_definitions(graph_reach_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
