# spikel_kernels_bench: the bit-row kernels of snn_forward beside the fastest
# plain read sweep of the same bytes, and the AVX-512 forms of the row scorers
# beside their portable forms, in alternating rounds.
korvel_bench(spikel_kernels_bench AVX2 snn_forward)
