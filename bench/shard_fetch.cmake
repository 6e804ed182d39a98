# shard_fetch_bench: cold batch fetches beside fio random 4 KiB reads of the
# same image file, and warm single and batch fetches beside LMDB random gets
# of the same keys, in alternating rounds. shard_fetch_bench.sh installs fio
# and LMDB, builds the benchmark against LMDB and runs both modes; built
# without LMDB the warm run fails.
add_executable(shard_fetch_bench ${CMAKE_CURRENT_LIST_DIR}/shard_fetch_bench.cpp)
target_include_directories(shard_fetch_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(shard_fetch_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(shard_fetch_bench PRIVATE orvane_engine benchmark::benchmark)
find_path(KORVEL_LMDB_INCLUDE lmdb.h)
find_library(KORVEL_LMDB_LIB lmdb)
if(KORVEL_LMDB_INCLUDE AND KORVEL_LMDB_LIB)
  target_compile_definitions(shard_fetch_bench PRIVATE KORVEL_HAVE_LMDB=1)
  target_include_directories(shard_fetch_bench SYSTEM PRIVATE ${KORVEL_LMDB_INCLUDE})
  target_link_libraries(shard_fetch_bench PRIVATE ${KORVEL_LMDB_LIB})
else()
  target_compile_definitions(shard_fetch_bench PRIVATE KORVEL_HAVE_LMDB=0)
endif()
