# coloc_fold_bench: the adjacency fold's pack reads beside fio's sequential
# direct reads of the same pack, and the pack build's time.
# coloc_fold_bench.sh installs fio and runs it.
korvel_bench(coloc_fold_bench BASELINE orvane_engine)
target_compile_definitions(coloc_fold_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
