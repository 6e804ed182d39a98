# gemm_kernels_bench: the f32-widen GEMM of moe_compute on the engine's worker
# pool beside OpenBLAS (cblas_sgemv / cblas_sgemm on the same values as f32,
# the same thread count), in alternating rounds.
if(NOT KORVEL_OPENBLAS_INCLUDE OR NOT KORVEL_OPENBLAS_LIB)
  message(STATUS "OpenBLAS not found: gemm_kernels_bench is skipped (scripts/setup.sh installs it)")
else()
  korvel_bench(gemm_kernels_bench MOVENTA moe_compute orvane_engine ${KORVEL_OPENBLAS_LIB})
  target_include_directories(gemm_kernels_bench PRIVATE ${KORVEL_OPENBLAS_INCLUDE})
endif()
