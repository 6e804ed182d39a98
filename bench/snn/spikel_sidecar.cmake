# spikel_sidecar_bench: sidecar_load of a 256 MiB file beside fio reading it
# the same way, in alternating rounds. spikel_sidecar_bench.sh installs fio,
# makes the file, reserves huge pages for fio's buffers and runs it.
add_executable(spikel_sidecar_bench ${CMAKE_CURRENT_LIST_DIR}/spikel_sidecar_bench.cpp)
target_include_directories(spikel_sidecar_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(spikel_sidecar_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(spikel_sidecar_bench PRIVATE spikel_mmap benchmark::benchmark)
