# gemma_cells_bench: one Gemma token through a few layers of the full geometry
# over synthetic CELL reads, beside a multi-threaded read sweep of memory and
# OpenBLAS cblas_sgemv over the same shapes in f32. Built only where OpenBLAS
# is installed (scripts/setup.sh installs it).
find_path(KORVEL_GEMMA_OPENBLAS_INCLUDE cblas.h PATH_SUFFIXES openblas-pthread openblas
  PATHS /usr/include/x86_64-linux-gnu NO_DEFAULT_PATH)
find_library(KORVEL_GEMMA_OPENBLAS_LIB NAMES openblas)
if(NOT KORVEL_GEMMA_OPENBLAS_INCLUDE OR NOT KORVEL_GEMMA_OPENBLAS_LIB)
  message(STATUS "OpenBLAS not found: gemma_cells_bench is skipped (scripts/setup.sh installs it)")
else()
  add_executable(gemma_cells_bench ${CMAKE_CURRENT_LIST_DIR}/gemma_cells_bench.cpp)
  target_include_directories(gemma_cells_bench PRIVATE ${CMAKE_SOURCE_DIR} ${KORVEL_GEMMA_OPENBLAS_INCLUDE})
  target_compile_options(gemma_cells_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_MOVENTA})
  target_link_libraries(gemma_cells_bench PRIVATE moe_compute orvane_engine ${KORVEL_GEMMA_OPENBLAS_LIB}
    benchmark::benchmark)
endif()
