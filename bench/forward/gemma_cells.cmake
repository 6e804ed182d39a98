# gemma_cells_bench: one Gemma token through a few layers of the full geometry
# over synthetic CELL reads, beside a multi-threaded read sweep of memory and
# OpenBLAS cblas_sgemv over the same shapes in f32. Built only where OpenBLAS
# is installed (scripts/setup.sh installs it).
if(NOT KORVEL_OPENBLAS_INCLUDE OR NOT KORVEL_OPENBLAS_LIB)
  message(STATUS "OpenBLAS not found: gemma_cells_bench is skipped (scripts/setup.sh installs it)")
else()
  korvel_bench(gemma_cells_bench MOVENTA moe_compute orvane_engine ${KORVEL_OPENBLAS_LIB})
  target_include_directories(gemma_cells_bench PRIVATE ${KORVEL_OPENBLAS_INCLUDE})
endif()
