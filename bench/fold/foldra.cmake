# foldra_bench: fold throughput beside OpenSSL's SHA-256 over the same
# messages, in alternating rounds.
find_package(OpenSSL QUIET)
if(NOT OpenSSL_FOUND)
  message(STATUS "OpenSSL not found: foldra_bench is skipped")
else()
  korvel_bench(foldra_bench AVX2 foldra_core OpenSSL::Crypto)
endif()
