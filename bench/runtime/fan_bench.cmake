# fan_bench: dispatch of n trivial jobs through moventa's Fan over the engine
# pool beside an OpenMP parallel for of n such iterations, in alternating
# rounds; checks that each ran once per batch and prints the ratio.
find_package(OpenMP QUIET COMPONENTS CXX)
if(NOT OpenMP_CXX_FOUND)
  message(STATUS "OpenMP not found: fan_bench is skipped")
else()
  korvel_bench(fan_bench MOVENTA moe_compute orvane_engine OpenMP::OpenMP_CXX)
endif()
