// Our Parquet reader and writer beside DuckDB (single-threaded) on the same
// data and the same work, printed as ratios (above 1: we are faster).
//   node bench/parquet_bench.mjs [build_dir]
// Needs tests/oracle/node_modules (scripts/setup) and the parquet_bench
// executable in the build directory. Files go to tests/oracle/fixtures-large/.
//
// Decode: both sides read every value of every column into memory and sum
// each column; best of five on each side. Encode: a table already in memory
// on both sides (its generation is outside the clock) written with ZSTD at
// the same level. Each comparison runs three times and its ratio (DuckDB's
// time over ours) is printed as min/median/max, by wall time and by CPU time. Our side runs with the default allocator: any malloc
// tuning in the environment is removed before it starts.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(root, 'tests/oracle/package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const exe = path.join(build, 'bench', 'parquet_bench');
const dir = path.join(root, 'tests/oracle/fixtures-large');
fs.mkdirSync(dir, { recursive: true });

const RUNS = 3;
const REPEATS = 5;
const ZSTD_LEVEL = 1;

const db = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await db.connect();

const tuning = (k) => k.startsWith('MALLOC_') || k === 'GLIBC_TUNABLES' || k === 'LD_PRELOAD';
const ourEnv = Object.fromEntries(Object.entries(process.env).filter(([k]) => !tuning(k)));
const inherited = Object.keys(process.env).filter(tuning);
const version = (await con.runAndReadAll('select version()')).getRows()[0][0];
console.log(`environment: ${os.cpus().length} x ${os.cpus()[0]?.model ?? 'unknown CPU'}, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}; ` +
            `node ${process.version}, DuckDB ${version} with 1 thread; ours single-threaded`);
console.log(`allocator tuning: ours none (default allocator)` +
            (inherited.length ? `; DuckDB's process inherited ${inherited.map((k) => `${k}=${process.env[k]}`).join(' ')}` : ', DuckDB none'));

// Best wall time and best CPU time (user and system of the whole process:
// DuckDB's one thread plus node's idle ones) of a statement.
async function timed(sql, repeats = REPEATS) {
  let best = Infinity, bestCpu = Infinity;
  for (let i = 0; i < repeats; i++) {
    const c0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    await con.run(sql);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
    const c = process.cpuUsage(c0);
    bestCpu = Math.min(bestCpu, (c.user + c.system) / 1e6);
  }
  return { seconds: best, cpu_seconds: bestCpu };
}

// Ratios of the three runs, by wall time and by CPU time (the steadier of
// the two on a machine busy with other work).
class Comparison {
  constructor() { this.wall = []; this.cpu = []; this.duck = Infinity; this.ours = Infinity; }
  add(duck, ours) {
    this.wall.push(duck.seconds / ours.seconds);
    this.cpu.push(duck.cpu_seconds / ours.cpu_seconds);
    this.duck = Math.min(this.duck, duck.seconds);
    this.ours = Math.min(this.ours, ours.seconds);
  }
  toString() {
    return `duckdb ${this.duck.toFixed(4)} s  ours ${this.ours.toFixed(4)} s  ratio ${spread(this.wall)} (cpu ${spread(this.cpu)})`;
  }
}

function ours(args) {
  return JSON.parse(execFileSync(exe, args, { env: ourEnv }).toString());
}

function spread(ratios) {
  const s = [...ratios].sort((a, b) => a - b);
  return `${s[0].toFixed(2)}/${s[Math.floor(s.length / 2)].toFixed(2)}/${s[s.length - 1].toFixed(2)}`;
}

const cols = Array.from({ length: 50 }, (_, k) => k);
const variants = [
  ['zstd', `random() * ${1000}`, 'zstd'],
  ['dictionary', `(floor(random() * 64))::double`, 'zstd'],
  ['snappy', `random() * ${1000}`, 'snappy'],
];
console.log(`decode of 100000 rows x 50 DOUBLE columns, every value summed (best of ${REPEATS} each side; ratio min/median/max of ${RUNS} runs)`);
for (const [name, expr, codec] of variants) {
  const file = path.join(dir, `bench_${name}.parquet`);
  if (!fs.existsSync(file)) {
    const select = cols.map((k) => `${expr} as c${k}`).join(', ');
    await con.run(`copy (select ${select} from range(100000)) to '${file}' (format parquet, compression ${codec})`);
  }
  // A sum per column makes DuckDB decode every value (a max would be
  // answered from the row-group statistics); ours sums every value too.
  const query = `select ${cols.map((k) => `sum(c${k})`).join(' + ')} from read_parquet('${file}')`;
  const expected = Number((await con.runAndReadAll(query)).getRows()[0][0]);
  const cmp = new Comparison();
  for (let run = 0; run < RUNS; run++) {
    const duck = await timed(query);
    const r = ours(['read', file, String(REPEATS)]);
    if (Math.abs(r.sum - expected) > 1e-9 * Math.abs(expected) + 1e-6)
      throw new Error(`${name}: our sum ${r.sum} differs from DuckDB's ${expected}`);
    cmp.add(duck, r);
  }
  console.log(`  ${name.padEnd(11)} ${cmp}  (goal >= 1.0)`);
}

const points = 10_000_000;
console.log(`encode of ${points} scalar points, ZSTD level ${ZSTD_LEVEL}, table in memory on both sides (best of ${REPEATS}; ratio min/median/max of ${RUNS} runs)`);
const ourFile = path.join(dir, 'bench_points_ours.parquet');
const duckFile = path.join(dir, 'bench_points_duckdb.parquet');
await con.run(`create or replace table points as select 'run-0123456789' as run_id, 'metric/' || (i % 100) as metric,
  (i // 100)::ubigint as step, sin(i) as value, (1700000000000 + i // 100)::bigint as wall_time_ms from range(${points}) t(i)`);
const copy = `copy points to '${duckFile}' (format parquet, compression zstd, compression_level ${ZSTD_LEVEL})`;
const cmp = new Comparison();
let oursBytes = 0;
for (let run = 0; run < RUNS; run++) {
  const duck = await timed(copy);
  const r = ours(['write', ourFile, String(points), String(REPEATS), String(ZSTD_LEVEL)]);
  cmp.add(duck, r);
  oursBytes = r.bytes;
}
await con.run('drop table points');
console.log(`  ${cmp}  (goal >= 1.4); file sizes ours ${oursBytes} bytes, duckdb ${fs.statSync(duckFile).size} bytes`);
const check = await con.runAndReadAll(`select count(*), sum(step), count(distinct metric) from read_parquet('${ourFile}')`);
console.log(`  DuckDB reads our file: ${check.getRows()[0].map(String).join(', ')}`);
