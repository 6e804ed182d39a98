// The peer of edge_scan_bench's join count: DuckDB in memory on THREADS
// threads (our pool's width), over the node records of the benchmark's node
// log and the ids it asks about, read from NODES (a headerless CSV of id,v
// lines) and IDS (one id a line), both written beside the log.
//
//   node join_peer.js NODES IDS BELOW ITERATIONS THREADS
//
// Loads both tables (untimed), runs
//   SELECT count(*) FROM q JOIN n ON q.id = n.id WHERE n.v < BELOW
// once untimed and then ITERATIONS times, and prints one JSON line {"ms": the
// mean time of one query, "count": the count as a decimal text}.
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');

async function main() {
  const [nodes, ids, belowArg, iterationsArg, threadsArg] = process.argv.slice(2);
  const iterations = parseInt(iterationsArg || '', 10);
  const threads = parseInt(threadsArg || '', 10);
  if (!nodes || !ids || !/^[0-9]+$/.test(belowArg || '') || !(iterations >= 1) || !(threads >= 1)) {
    console.error('usage: node join_peer.js NODES IDS BELOW ITERATIONS THREADS');
    process.exit(2);
  }
  const instance = await DuckDBInstance.create(':memory:');
  const conn = await instance.connect();
  await conn.run(`SET threads = ${threads}`);
  // The paths go in as bound values, so nothing in them can change the query.
  const loadNodes = await conn.prepare(
    "CREATE TABLE n AS SELECT * FROM read_csv($1, header = false, columns = {'id': 'UBIGINT', 'v': 'UBIGINT'})",
  );
  loadNodes.bindVarchar(1, nodes);
  await loadNodes.run();
  const loadIds = await conn.prepare(
    "CREATE TABLE q AS SELECT * FROM read_csv($1, header = false, columns = {'id': 'UBIGINT'})",
  );
  loadIds.bindVarchar(1, ids);
  await loadIds.run();
  const query = await conn.prepare('SELECT count(*) FROM q JOIN n ON q.id = n.id WHERE n.v < $1');
  query.bindUBigInt(1, BigInt(belowArg));
  let reader = await query.runAndReadAll();
  const t0 = process.hrtime.bigint();
  for (let r = 0; r < iterations; ++r) reader = await query.runAndReadAll();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6 / iterations;
  const count = reader.getRows()[0][0];
  console.log(JSON.stringify({ ms, count: String(count) }));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
