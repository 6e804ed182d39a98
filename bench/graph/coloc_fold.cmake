# coloc_fold_bench: the adjacency fold's pack reads beside fio's sequential
# direct reads of the same pack, and the pack build's time.
# coloc_fold_bench.sh installs fio and runs it.
add_executable(coloc_fold_bench ${CMAKE_CURRENT_LIST_DIR}/coloc_fold_bench.cpp)
target_include_directories(coloc_fold_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(coloc_fold_bench PRIVATE ${KORVEL_WARNINGS})
target_link_libraries(coloc_fold_bench PRIVATE orvane_engine benchmark::benchmark)
target_compile_definitions(coloc_fold_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
