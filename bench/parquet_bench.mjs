// Our Parquet reader and writer beside DuckDB (single-threaded) on the same
// data, printed as ratios (above 1: we are faster).
//   node bench/parquet_bench.mjs [build_dir]
// Needs tests/oracle/node_modules (scripts/setup) and the parquet_bench
// executable in the build directory. Files go to tests/oracle/fixtures-large/.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(root, 'tests/oracle/package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const exe = path.join(build, 'bench', 'parquet_bench');
const dir = path.join(root, 'tests/oracle/fixtures-large');
fs.mkdirSync(dir, { recursive: true });

const db = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await db.connect();

async function timed(sql, repeats = 5) {
  let best = Infinity;
  for (let i = 0; i < repeats; i++) {
    const t0 = process.hrtime.bigint();
    await con.run(sql);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  return best;
}

// DuckDB keeps its buffers between repeats; glibc by default returns freed
// memory to the system, so each of our repeats pays the page faults of
// fresh buffers again. The like-for-like run keeps freed memory, as a
// long-running import does in steady state; both are shown.
const keepMemory = { MALLOC_TRIM_THRESHOLD_: '4000000000', MALLOC_MMAP_THRESHOLD_: '1000000000', MALLOC_TOP_PAD_: '100000000' };

const cols = Array.from({ length: 50 }, (_, k) => k);
const variants = [
  ['zstd', `random() * ${1000}`, 'zstd'],
  ['dictionary', `(floor(random() * 64))::double`, 'zstd'],
  ['snappy', `random() * ${1000}`, 'snappy'],
];
console.log('decode of 100000 rows x 50 DOUBLE columns (best of 5)');
for (const [name, expr, codec] of variants) {
  const file = path.join(dir, `bench_${name}.parquet`);
  if (!fs.existsSync(file)) {
    const select = cols.map((k) => `${expr} as c${k}`).join(', ');
    await con.run(`copy (select ${select} from range(100000)) to '${file}' (format parquet, compression ${codec})`);
  }
  // DuckDB must decode every value of every column: a sum over each (a max
  // would be answered from the row-group statistics).
  const duck = await timed(`select ${cols.map((k) => `sum(c${k})`).join(', ')} from read_parquet('${file}')`);
  const cold = JSON.parse(execFileSync(exe, ['read', file, '5']).toString()).seconds;
  const warm = JSON.parse(execFileSync(exe, ['read', file, '5'], { env: { ...process.env, ...keepMemory } }).toString()).seconds;
  console.log(`  ${name.padEnd(11)} duckdb ${duck.toFixed(4)} s  ours ${warm.toFixed(4)} s (ratio ${(duck / warm).toFixed(2)})` +
              `  ours, memory returned to the OS each time ${cold.toFixed(4)} s (ratio ${(duck / cold).toFixed(2)})`);
}

const points = 10_000_000;
console.log(`encode of ${points} scalar points (ZSTD)`);
const ourFile = path.join(dir, 'bench_points_ours.parquet');
const duckFile = path.join(dir, 'bench_points_duckdb.parquet');
const ours = JSON.parse(execFileSync(exe, ['write', ourFile, String(points)]).toString());
const duck = await timed(`copy (select 'run-0123456789' as run_id, 'metric/' || (i % 100) as metric, (i // 100)::ubigint as step,
  sin(i) as value, (1700000000000 + i // 100)::bigint as wall_time_ms from range(${points}) t(i))
  to '${duckFile}' (format parquet, compression zstd)`, 1);
console.log(`  ours ${ours.seconds.toFixed(3)} s (${ours.bytes} bytes)  duckdb ${duck.toFixed(3)} s (${fs.statSync(duckFile).size} bytes)  ratio ${(duck / ours.seconds).toFixed(2)}`);
const check = await con.runAndReadAll(`select count(*), sum(step), count(distinct metric) from read_parquet('${ourFile}')`);
console.log(`  DuckDB reads our file: ${check.getRows()[0].map(String).join(', ')}`);
