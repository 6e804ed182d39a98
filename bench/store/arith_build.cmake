# arith_build_bench: the full build of an arith image from a 50-million
# container log, beside fio reading the same log bytes sequentially.
korvel_bench(arith_build_bench AVX2 orvane_engine)
