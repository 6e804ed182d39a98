# ingest_bulk_bench: the bulk edge-list ingest into a fresh shard per write
# shape, with the device bytes and the peak resident set beside the seconds.
korvel_bench(ingest_bulk_bench AVX2 orvane_engine)
