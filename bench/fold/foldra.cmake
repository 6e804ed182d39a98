# foldra_bench: fold throughput beside OpenSSL's SHA-256 over the same
# messages, in alternating rounds.
find_package(OpenSSL QUIET)
if(NOT OpenSSL_FOUND)
  message(STATUS "OpenSSL not found: foldra_bench is skipped")
else()
  add_executable(foldra_bench ${CMAKE_CURRENT_LIST_DIR}/foldra_bench.cpp)
  target_include_directories(foldra_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(foldra_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
  target_link_libraries(foldra_bench PRIVATE foldra_core benchmark::benchmark OpenSSL::Crypto)
endif()
