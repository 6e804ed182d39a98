# pool_bench: fork-join latency of the worker pool (batches of 1x, 4x and 16x
# its width of trivial jobs) beside libgomp's dynamic and static schedules in
# the same run; prints the ratio to libgomp's better figure round by round.
find_package(OpenMP QUIET COMPONENTS CXX)
if(NOT OpenMP_CXX_FOUND)
  message(STATUS "OpenMP not found: pool_bench is skipped")
else()
  korvel_bench(pool_bench AVX2 orvane_engine OpenMP::OpenMP_CXX)
endif()
