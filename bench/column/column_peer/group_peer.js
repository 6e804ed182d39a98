// The peer of column_group_bench: DuckDB in memory on THREADS threads (our
// pool's width), over a table of ROWS rows i = 0 .. ROWS - 1 with
//   a = i % 10, b = (i / 10) % 10, k = i % 1000,
//   v = 2 x ((i * 2654435761) % 2000001 - 1000000), u = i + 1
// (the values the benchmark's columns hold).
//
//   node group_peer.js ROWS QUERY ITERATIONS THREADS
//
// QUERY is "count" (SELECT b * 10 + a, count(*) ... GROUP BY 1), "sum"
// (SELECT k, sum(v) ... GROUP BY k) or "mod64" (SELECT u % 64, count(*) ...
// GROUP BY 1, u = i + 1). Builds the table (untimed), runs the
// query once untimed and then ITERATIONS times, and prints one JSON line
// {"ms": the mean time of one query, "check": the sum over the groups g of
// (g + 1) x the group's answer, as a decimal text}.
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');

async function main() {
  const [rowsArg, query, iterationsArg, threadsArg] = process.argv.slice(2);
  const rows = BigInt(rowsArg || '0');
  const iterations = parseInt(iterationsArg || '', 10);
  const threads = parseInt(threadsArg || '', 10);
  if (rows < 1n || !['count', 'sum', 'mod64'].includes(query) || !(iterations >= 1) || !(threads >= 1)) {
    console.error('usage: node group_peer.js ROWS count|sum|mod64 ITERATIONS THREADS');
    process.exit(2);
  }
  const instance = await DuckDBInstance.create(':memory:');
  const conn = await instance.connect();
  await conn.run(`SET threads = ${threads}`);
  await conn.run(
    'CREATE TABLE t AS SELECT (range % 10)::UBIGINT AS a, ((range // 10) % 10)::UBIGINT AS b, ' +
      '(range % 1000)::UBIGINT AS k, (((range * 2654435761) % 2000001 - 1000000) * 2)::BIGINT AS v, ' +
      '(range + 1)::UBIGINT AS u ' +
      `FROM range(${rows})`,
  );
  const sql = {
    count: 'SELECT b * 10 + a AS g, count(*) FROM t GROUP BY g',
    sum: 'SELECT k AS g, sum(v) FROM t GROUP BY k',
    mod64: 'SELECT u % 64 AS g, count(*) FROM t GROUP BY g',
  }[query];
  const once = async () => (await conn.runAndReadAll(sql)).getRows();
  let answer = await once();
  const t0 = process.hrtime.bigint();
  for (let r = 0; r < iterations; ++r) answer = await once();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6 / iterations;
  let check = 0n;
  for (const [g, x] of answer) check += (BigInt(g) + 1n) * BigInt(x);
  console.log(JSON.stringify({ ms, check: String(check) }));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
