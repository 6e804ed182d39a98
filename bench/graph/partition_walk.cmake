# partition_walk_bench: whole BFS walks over Barabasi-Albert graphs in four fat
# images, node-local and over two simulated nodes, beside igraph's BFS; the
# same walk cold beside fio; the partition by disk and the cluster route
# beside memcpy. partition_walk_bench.sh installs the peers and runs it.
add_executable(partition_walk_bench ${CMAKE_CURRENT_LIST_DIR}/partition_walk_bench.cpp)
target_include_directories(partition_walk_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(partition_walk_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_compile_options(partition_walk_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(partition_walk_bench PRIVATE orvane_engine benchmark::benchmark)
