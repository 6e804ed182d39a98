# graph_reach_bench: warm reachability over power-law fat images beside
# igraph's BFS (and networkx's at small sizes) on the same edge list, and
# the cold traversal beside fio on the image.
# graph_reach_bench.sh installs the peers and runs it.
add_executable(graph_reach_bench ${CMAKE_CURRENT_LIST_DIR}/graph_reach_bench.cpp)
target_include_directories(graph_reach_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(graph_reach_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_compile_options(graph_reach_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(graph_reach_bench PRIVATE orvane_engine benchmark::benchmark)
