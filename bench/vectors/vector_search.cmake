# vector_search_bench: exact L2 top-k over float runs and layout-1 pieces,
# and Hamming top-k over code containers, beside FAISS (IndexFlatL2 and
# IndexBinaryFlat) on the same vectors at the same thread count, in rounds;
# the cold L2 scan beside fio, and the k-NN index beside IndexHNSWFlat.
# vector_search_bench.sh installs the peer and runs it.
korvel_bench(vector_search_bench AVX2 orvane_engine)
