# shard_read_bench: the measured reads beside their peers (warm reads beside
# LMDB, ring reads beside fio, resident sweeps beside a plain memory sweep),
# in alternating rounds. shard_read_bench.sh installs fio and LMDB and runs
# the three modes; without LMDB the warm peer prints n/a.
add_executable(shard_read_bench ${CMAKE_CURRENT_LIST_DIR}/shard_read_bench.cpp)
target_include_directories(shard_read_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(shard_read_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(shard_read_bench PRIVATE orvane_engine benchmark::benchmark)
find_path(KORVEL_LMDB_INCLUDE lmdb.h)
find_library(KORVEL_LMDB_LIB lmdb)
if(KORVEL_LMDB_INCLUDE AND KORVEL_LMDB_LIB)
  target_compile_definitions(shard_read_bench PRIVATE KORVEL_HAVE_LMDB=1)
  target_include_directories(shard_read_bench SYSTEM PRIVATE ${KORVEL_LMDB_INCLUDE})
  target_link_libraries(shard_read_bench PRIVATE ${KORVEL_LMDB_LIB})
else()
  target_compile_definitions(shard_read_bench PRIVATE KORVEL_HAVE_LMDB=0)
endif()
