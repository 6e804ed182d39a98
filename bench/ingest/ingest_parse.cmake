# ingest_parse_bench: the edge-line parse on one core beside a newline count of
# the same bytes, and the edge-list cursor over a file; for instruction counts
# under callgrind as much as for rates.
korvel_bench(ingest_parse_bench AVX2 orvane_engine)
