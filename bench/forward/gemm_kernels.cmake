# gemm_kernels_bench: the f32-widen GEMM of moe_compute on the engine's worker
# pool beside OpenBLAS (cblas_sgemv / cblas_sgemm on the same values as f32,
# the same thread count), in alternating rounds.
find_path(KORVEL_OPENBLAS_INCLUDE cblas.h PATH_SUFFIXES openblas-pthread openblas
  PATHS /usr/include/x86_64-linux-gnu NO_DEFAULT_PATH)
find_library(KORVEL_OPENBLAS_LIB NAMES openblas)
if(NOT KORVEL_OPENBLAS_INCLUDE OR NOT KORVEL_OPENBLAS_LIB)
  message(STATUS "OpenBLAS not found: gemm_kernels_bench is skipped (scripts/setup.sh installs it)")
else()
  add_executable(gemm_kernels_bench ${CMAKE_CURRENT_LIST_DIR}/gemm_kernels_bench.cpp)
  target_include_directories(gemm_kernels_bench PRIVATE ${CMAKE_SOURCE_DIR} ${KORVEL_OPENBLAS_INCLUDE})
  target_compile_options(gemm_kernels_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_MOVENTA})
  target_link_libraries(gemm_kernels_bench PRIVATE moe_compute orvane_engine ${KORVEL_OPENBLAS_LIB}
    benchmark::benchmark)
endif()
