# page_read_bench: random 4 KiB O_DIRECT page reads through read_pages_batch
# with the belt disarmed, beside fio on the same file at the same queue depths
# in alternating rounds. page_read_bench.sh installs fio, makes the file and
# runs it.
add_executable(page_read_bench ${CMAKE_CURRENT_LIST_DIR}/page_read_bench.cpp)
target_include_directories(page_read_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(page_read_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(page_read_bench PRIVATE orvane_engine benchmark::benchmark)
