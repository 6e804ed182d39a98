# conveyor_bench: a sequential O_DIRECT sweep of one file through the I/O
# conveyor beside fio on the same file, in alternating rounds, and the cost of
# a pooled ring lease beside building a ring. conveyor_bench.sh installs fio,
# makes the file and runs it.
korvel_bench(conveyor_bench AVX2 orvane_engine io_conveyor)
