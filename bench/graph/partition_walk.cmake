# partition_walk_bench: whole BFS walks over Barabasi-Albert graphs in four fat
# images, node-local and over two simulated nodes, beside igraph's BFS; the
# same walk cold beside fio; the partition by disk and the cluster route
# beside memcpy. partition_walk_bench.sh installs the peers and runs it.
korvel_bench(partition_walk_bench AVX2 orvane_engine)
target_compile_definitions(partition_walk_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
