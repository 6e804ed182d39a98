# objects_bench: owned-object puts over 4 shards beside RocksDB write batches
# (WAL on, no sync) and, for 16 MiB objects, fio sequential O_DIRECT writes;
# resident gets beside LMDB gets of the same keys in one read transaction.
# Built against RocksDB and LMDB when Debian's packages are installed;
# otherwise those rows print n/a.
add_executable(objects_bench ${CMAKE_CURRENT_LIST_DIR}/objects_bench.cpp)
target_include_directories(objects_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(objects_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(objects_bench PRIVATE orvane_engine benchmark::benchmark)
find_path(KORVEL_ROCKSDB_INCLUDE rocksdb/db.h)
find_library(KORVEL_ROCKSDB_LIB rocksdb)
if(KORVEL_ROCKSDB_INCLUDE AND KORVEL_ROCKSDB_LIB)
  target_compile_definitions(objects_bench PRIVATE KORVEL_HAVE_ROCKSDB=1)
  target_include_directories(objects_bench SYSTEM PRIVATE ${KORVEL_ROCKSDB_INCLUDE})
  target_link_libraries(objects_bench PRIVATE ${KORVEL_ROCKSDB_LIB})
else()
  target_compile_definitions(objects_bench PRIVATE KORVEL_HAVE_ROCKSDB=0)
endif()
find_path(KORVEL_LMDB_INCLUDE lmdb.h)
find_library(KORVEL_LMDB_LIB lmdb)
if(KORVEL_LMDB_INCLUDE AND KORVEL_LMDB_LIB)
  target_compile_definitions(objects_bench PRIVATE KORVEL_HAVE_LMDB=1)
  target_include_directories(objects_bench SYSTEM PRIVATE ${KORVEL_LMDB_INCLUDE})
  target_link_libraries(objects_bench PRIVATE ${KORVEL_LMDB_LIB})
else()
  target_compile_definitions(objects_bench PRIVATE KORVEL_HAVE_LMDB=0)
endif()
