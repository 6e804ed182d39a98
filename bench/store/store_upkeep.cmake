# store_upkeep_bench: relocation with the belt emptied beside fio reading the
# same pages and writing them packed, and lock-free appends with the log
# runway on beside the same without it (fio writing the bytes twice as the
# floor). store_upkeep_bench.sh installs fio and runs it.
korvel_bench(store_upkeep_bench AVX2 orvane_engine)
