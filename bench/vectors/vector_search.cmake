# vector_search_bench: exact L2 top-k over float runs and layout-1 pieces,
# and Hamming top-k over code containers, beside FAISS (IndexFlatL2 and
# IndexBinaryFlat) on the same vectors at the same thread count, in rounds;
# the cold L2 scan beside fio, and the k-NN index beside IndexHNSWFlat.
# vector_search_bench.sh installs the peer and runs it.
add_executable(vector_search_bench ${CMAKE_CURRENT_LIST_DIR}/vector_search_bench.cpp)
target_include_directories(vector_search_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(vector_search_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(vector_search_bench PRIVATE orvane_engine benchmark::benchmark)
