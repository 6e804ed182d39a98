# tokenizer_bench: arm and encode of the Qwen3 tokenizer.json beside the
# Hugging Face tokenizers library's native build (a node peer,
# bench/tokenizer/tokenizer_peer), in alternating rounds. bench/tokenizer/tokenizer_bench.sh installs
# the peer and runs it.
add_executable(tokenizer_bench ${CMAKE_CURRENT_LIST_DIR}/tokenizer_bench.cpp)
target_include_directories(tokenizer_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(tokenizer_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_MOVENTA})
target_compile_definitions(tokenizer_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(tokenizer_bench PRIVATE moe_compute benchmark::benchmark)
