# layer_kernels_bench: attention_batched (decode over 1,024 and 8,192 cached
# positions, a 512-row causal prefill; 32 heads, 8 kv groups, head size 128)
# on the engine pool at full width, and delta_rule_run beside a plain loop of
# the same recurrence. layer_kernels_bench.sh runs PyTorch's
# scaled_dot_product_attention on the same shapes and prints the ratios.
korvel_bench(layer_kernels_bench MOVENTA moe_compute orvane_engine)
