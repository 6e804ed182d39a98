# fan_bench: dispatch of n trivial jobs through moventa's Fan over the engine
# pool beside an OpenMP parallel for of n such iterations, in alternating
# rounds; checks that each ran once per batch and prints the ratio.
find_package(OpenMP QUIET COMPONENTS CXX)
if(NOT OpenMP_CXX_FOUND)
  message(STATUS "OpenMP not found: fan_bench is skipped")
else()
  add_executable(fan_bench ${CMAKE_CURRENT_LIST_DIR}/fan_bench.cpp)
  target_include_directories(fan_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fan_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_MOVENTA})
  target_link_libraries(fan_bench PRIVATE moe_compute orvane_engine benchmark::benchmark OpenMP::OpenMP_CXX)
endif()
