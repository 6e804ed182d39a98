# spikel_kernels_bench: the bit-row kernels of snn_forward beside the fastest
# plain read sweep of the same bytes, and the AVX-512 forms of the row scorers
# beside their portable forms, in alternating rounds.
add_executable(spikel_kernels_bench ${CMAKE_CURRENT_LIST_DIR}/spikel_kernels_bench.cpp)
target_include_directories(spikel_kernels_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(spikel_kernels_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(spikel_kernels_bench PRIVATE snn_forward benchmark::benchmark)
