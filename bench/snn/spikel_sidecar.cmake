# spikel_sidecar_bench: sidecar_load of a 256 MiB file beside fio reading it
# the same way, in alternating rounds. spikel_sidecar_bench.sh installs fio,
# makes the file, reserves huge pages for fio's buffers and runs it.
korvel_bench(spikel_sidecar_bench AVX2 spikel_mmap)
