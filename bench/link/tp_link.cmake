# tp_link_bench: the link's exchange and all-reduce over 2 and 4 rank
# processes on loopback (through the tests' user-space record layer, since
# this kernel may lack kernel TLS) beside OpenMPI's MPI_Allgather and
# MPI_Allreduce over TCP on loopback and iperf3's loopback bandwidth, all in
# one run. tp_link_bench.sh installs the peers, builds tp_mpi_peer with mpicc
# and runs it.
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(NOT OpenSSL_FOUND)
  message(STATUS "OpenSSL not found: tp_link_bench is skipped")
else()
  korvel_bench(tp_link_bench AVX2 orvane_engine OpenSSL::Crypto)
  target_sources(tp_link_bench PRIVATE ${CMAKE_SOURCE_DIR}/orvane_engine/tests/tp_user_tls.cpp
    ${CMAKE_SOURCE_DIR}/orvane_engine/tests/tp_group.cpp)
endif()
