// The peer of edge_scan_bench's destination counts: DuckDB in memory on
// THREADS threads (our pool's width), over the (rel, dst) pairs of the
// benchmark's log, read from PAIRS (a headerless CSV of rel,dst lines the
// benchmark writes beside the log).
//
//   node edge_peer.js PAIRS REL ITERATIONS THREADS
//
// Loads the table (untimed), runs
//   SELECT dst, count(*) FROM e WHERE rel = REL GROUP BY dst
// once untimed and then ITERATIONS times, and prints one JSON line {"ms": the
// mean time of one query, "check": "<groups>:<sum of dst x count>:<sum of
// dst x count x count>", decimal texts}.
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');

async function main() {
  const [pairs, relArg, iterationsArg, threadsArg] = process.argv.slice(2);
  const iterations = parseInt(iterationsArg || '', 10);
  const threads = parseInt(threadsArg || '', 10);
  if (!pairs || !/^[0-9]+$/.test(relArg || '') || !(iterations >= 1) || !(threads >= 1)) {
    console.error('usage: node edge_peer.js PAIRS REL ITERATIONS THREADS');
    process.exit(2);
  }
  const instance = await DuckDBInstance.create(':memory:');
  const conn = await instance.connect();
  await conn.run(`SET threads = ${threads}`);
  // The path goes in as a bound value, so nothing in it can change the query.
  const load = await conn.prepare(
    "CREATE TABLE e AS SELECT * FROM read_csv($1, header = false, columns = {'rel': 'UBIGINT', 'dst': 'UBIGINT'})",
  );
  load.bindVarchar(1, pairs);
  await load.run();
  const query = await conn.prepare('SELECT dst, count(*) FROM e WHERE rel = $1 GROUP BY dst');
  query.bindUBigInt(1, BigInt(relArg));
  // Timed: the query with its result read into DuckDB's own chunks; turning
  // the rows into JS values (slow for many groups) happens once, untimed.
  let reader = await query.runAndReadAll();
  const t0 = process.hrtime.bigint();
  for (let r = 0; r < iterations; ++r) reader = await query.runAndReadAll();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6 / iterations;
  const answer = reader.getRows();
  let weighted = 0n, squared = 0n;
  for (const [d, c] of answer) {
    const dst = BigInt(d), count = BigInt(c);
    weighted += dst * count;
    squared += dst * count * count;
  }
  console.log(JSON.stringify({ ms, check: `${answer.length}:${weighted}:${squared}` }));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
