# belt_bench: lookups of resident pages from every core at once beside one
# thread, in alternating rounds.
korvel_bench(belt_bench AVX2 orvane_engine)
