# tokenizer_bench: arm and encode of the Qwen3 tokenizer.json beside the
# Hugging Face tokenizers library's native build (a node peer,
# bench/tokenizer/tokenizer_peer), in alternating rounds. bench/tokenizer/tokenizer_bench.sh installs
# the peer and runs it.
korvel_bench(tokenizer_bench MOVENTA moe_compute)
target_compile_definitions(tokenizer_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
