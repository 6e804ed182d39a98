# page_read_bench: random 4 KiB O_DIRECT page reads through read_pages_batch
# with the belt disarmed, beside fio on the same file at the same queue depths
# in alternating rounds. page_read_bench.sh installs fio, makes the file and
# runs it.
korvel_bench(page_read_bench AVX2 orvane_engine)
