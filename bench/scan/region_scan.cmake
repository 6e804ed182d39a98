# region_scan_bench: the cold region scan and the sequential log checksum of
# one shard beside fio reading the same log the same way, at three sizes.
# region_scan_bench.sh installs fio and runs it.
add_executable(region_scan_bench ${CMAKE_CURRENT_LIST_DIR}/region_scan_bench.cpp)
target_include_directories(region_scan_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(region_scan_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(region_scan_bench PRIVATE orvane_engine benchmark::benchmark)
