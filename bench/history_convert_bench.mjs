// W&B history conversion beside DuckDB (one thread) on the same file: a
// W&B-style history of ROWS rows x 50 DOUBLE columns (some nulls) plus two
// packed-histogram columns, ZSTD, written by DuckDB.
//   node bench/history_convert_bench.mjs [build_dir] [rows]
// TSV: our convert_history_to_tsv against DuckDB's unpivot (one line per
// non-null cell: step, metric, value, time) copied to a TSV file, both as
// one text in memory (convert_history_to_tsv) and as reused pieces written
// to a file like DuckDB's (stream_history_tsv). Parquet:
// convert_history_to_parquet against DuckDB's COPY of the same points to
// Parquet. Prints rows (non-null cells) per second, the ratio (above 1: we
// are faster) and peak memory, for each of ROUNDS rounds (default 3), then
// the ratios as min / median / max with the machine's load average. Needs
// tests/oracle/node_modules.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(root, 'tests/oracle/package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const rows = Number(process.argv[3] ?? 1_000_000);
const exe = path.join(build, 'bench', 'history_convert_bench');
const dir = path.join(root, 'tests/oracle/fixtures-large');
fs.mkdirSync(dir, { recursive: true });

const db = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await db.connect();

const cols = Array.from({ length: 50 }, (_, k) => `m${k}`);
const file = path.join(dir, `wandb_history_${rows}.parquet`);
if (!fs.existsSync(file)) {
  const metrics = cols.map((c, k) => `case when (i + ${k}) % 10 = 0 then null else round(sin(i * ${k + 1}) * 1000, 4) end as "${c}"`).join(', ');
  const hist = (k) => `{'_type': 'histogram', 'packedBins': {'min': -1.0::double, 'size': 0.0625::double,
      'count': [i % 7, ${k}, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32]}}`;
  await con.run(`copy (select i::bigint as _step, 1700000000 + i * 0.25 as _timestamp, i * 0.25 as _runtime, ${metrics},
      case when i % 10 = 0 then ${hist(1)} else null end as "weights",
      case when i % 10 = 5 then ${hist(2)} else null end as "grads"
    from range(${rows}) t(i)) to '${file}' (format parquet, compression zstd)`);
}

async function timed(sql) {
  const t0 = process.hrtime.bigint();
  await con.run(sql);
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

const unpivot = `select _step as step, metric, value, _timestamp as time from
  (unpivot (select _step, _timestamp, ${cols.map((c) => `"${c}"`).join(', ')} from read_parquet('${file}'))
   on ${cols.map((c) => `"${c}"`).join(', ')} into name metric value value)`;

const duckTsv = path.join(dir, 'history_duckdb.tsv');
const duckParquet = path.join(dir, 'history_duckdb_points.parquet');
const duckLines = Number((await con.runAndReadAll(`select count(*) from (${unpivot})`)).getRows()[0][0]);
const rounds = Number(process.env.ROUNDS ?? 3);
const load = () => `load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`;
const spread = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return `min ${v[0].toFixed(2)}  median ${v[Math.floor(v.length / 2)].toFixed(2)}  max ${v[v.length - 1].toFixed(2)}`;
};
const rate = (n, s) => `${(n / s / 1e6).toFixed(2)} M rows/s`;

console.log(`${os.cpus().length} cores; ${load()}`);
console.log(`history of ${rows} rows x 50 DOUBLE columns + 2 packed histograms (ZSTD): ${duckLines} non-null cells`);
const tsvRatios = [], streamRatios = [], parquetRatios = [];
const oursTsv = path.join(dir, 'history_ours.tsv');
for (let round = 0; round < rounds; round++) {
  // Each side right after the other, so that both meet the same load.
  const duckTsvSeconds = await timed(`copy (${unpivot}) to '${duckTsv}' (format csv, delimiter '\t', header false)`);
  fs.rmSync(duckTsv, { force: true });
  const ours = JSON.parse(execFileSync(exe, ['tsv', file], { maxBuffer: 1 << 20 }).toString());
  const streamed = JSON.parse(execFileSync(exe, ['tsv-to', file, oursTsv], { maxBuffer: 1 << 20 }).toString());
  fs.rmSync(oursTsv, { force: true });
  const duckParquetSeconds = await timed(`copy (select 'wandbimp_AbCdEfGhIjKlMnOpQrStUvWx' as run_id, metric, step::ubigint as step, value,
      round(time * 1000)::bigint as wall_time_ms from (${unpivot})) to '${duckParquet}' (format parquet, compression zstd)`);
  const oursParquet = JSON.parse(execFileSync(exe, ['parquet', file], { maxBuffer: 1 << 20 }).toString());
  if (ours.lines !== duckLines) console.log(`  MISMATCH: our ${ours.lines} lines against DuckDB's ${duckLines}`);
  tsvRatios.push(duckTsvSeconds / ours.seconds);
  streamRatios.push(duckTsvSeconds / streamed.seconds);
  parquetRatios.push(duckParquetSeconds / oursParquet.seconds);
  console.log(`round ${round + 1}; ${load()}`);
  console.log(`  TSV      ours ${ours.seconds.toFixed(3)} s (${rate(ours.lines, ours.seconds)}, peak RSS ${(ours.peak_rss_kib / 1024).toFixed(0)} MiB)` +
              `  duckdb ${duckTsvSeconds.toFixed(3)} s (${rate(duckLines, duckTsvSeconds)})  ratio ${(duckTsvSeconds / ours.seconds).toFixed(2)}`);
  console.log(`  TSV file ours ${streamed.seconds.toFixed(3)} s (${rate(streamed.lines, streamed.seconds)}, peak RSS ${(streamed.peak_rss_kib / 1024).toFixed(0)} MiB)` +
              `  ratio ${(duckTsvSeconds / streamed.seconds).toFixed(2)}`);
  console.log(`  Parquet  ours ${oursParquet.seconds.toFixed(3)} s (${rate(oursParquet.lines, oursParquet.seconds)}, peak RSS ${(oursParquet.peak_rss_kib / 1024).toFixed(0)} MiB)` +
              `  duckdb ${duckParquetSeconds.toFixed(3)} s (${rate(duckLines, duckParquetSeconds)})  ratio ${(duckParquetSeconds / oursParquet.seconds).toFixed(2)}`);
}
console.log(`TSV ratio (DuckDB's time / ours, one text, goal >= 1.2): ${spread(tsvRatios)}`);
console.log(`TSV ratio (DuckDB's time / ours, pieces to a file, goal >= 1.2): ${spread(streamRatios)}`);
console.log(`Parquet ratio (DuckDB's time / ours): ${spread(parquetRatios)}`);
console.log(`DuckDB peak RSS (node process, every copy) ${(process.resourceUsage().maxRSS / 1024).toFixed(0)} MiB`);
fs.rmSync(duckParquet, { force: true });
