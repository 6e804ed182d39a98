// The peer of column_count_bench: DuckDB in memory on THREADS threads (our
// pool's width), over a table of ROWS u64 values
// v_i = (i * 6364136223846793005 + 1442695040888963407) mod 2^64,
// i = 0 .. ROWS - 1 (the values the benchmark's column holds).
//
//   node peer.js ROWS THRESHOLD ITERATIONS THREADS
//
// Builds the table (untimed), runs SELECT count(*) FROM t WHERE v > THRESHOLD
// once untimed and then ITERATIONS times, and prints one JSON line
// {"ms": the mean time of one query, "count": the count as a decimal text}.
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');

async function main() {
  const [rowsArg, thresholdArg, iterationsArg, threadsArg] = process.argv.slice(2);
  const rows = BigInt(rowsArg || '0');
  const threshold = BigInt(thresholdArg || '-1');
  const iterations = parseInt(iterationsArg || '', 10);
  const threads = parseInt(threadsArg || '', 10);
  if (rows < 1n || threshold < 0n || threshold >= 1n << 64n || !(iterations >= 1) || !(threads >= 1)) {
    console.error('usage: node peer.js ROWS THRESHOLD ITERATIONS THREADS');
    process.exit(2);
  }
  const instance = await DuckDBInstance.create(':memory:');
  const conn = await instance.connect();
  await conn.run(`SET threads = ${threads}`);
  await conn.run(
    'CREATE TABLE t AS SELECT ((range::HUGEINT * 6364136223846793005::HUGEINT + 1442695040888963407::HUGEINT)' +
      ` % 18446744073709551616::HUGEINT)::UBIGINT AS v FROM range(${rows})`,
  );
  const query = `SELECT count(*) FROM t WHERE v > ${threshold}::UBIGINT`;
  const once = async () => (await conn.runAndReadAll(query)).getRows()[0][0];
  let count = await once();
  const t0 = process.hrtime.bigint();
  for (let r = 0; r < iterations; ++r) count = await once();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6 / iterations;
  console.log(JSON.stringify({ ms, count: String(count) }));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
