# pool_bench: fork-join latency of the worker pool (batches of 1x, 4x and 16x
# its width of trivial jobs) beside libgomp's dynamic and static schedules in
# the same run; prints the ratio to libgomp's better figure round by round.
find_package(OpenMP QUIET COMPONENTS CXX)
if(NOT OpenMP_CXX_FOUND)
  message(STATUS "OpenMP not found: pool_bench is skipped")
else()
  add_executable(pool_bench ${CMAKE_CURRENT_LIST_DIR}/pool_bench.cpp)
  target_include_directories(pool_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(pool_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
  target_link_libraries(pool_bench PRIVATE orvane_engine benchmark::benchmark OpenMP::OpenMP_CXX)
endif()
