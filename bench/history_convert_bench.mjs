// W&B history conversion beside DuckDB on the same files, both sides on the
// same single core, both writing their result to a file, and the outputs
// compared (every (metric, step) once, values to six significant digits,
// times to the millisecond): a mismatch fails the bench (exit 1).
//   node bench/history_convert_bench.mjs [build_dir] [--only long|wide] [--rows N]
//                                        [--baseline other_build_dir]
// Every output must also be the very bytes an earlier build wrote (an
// import resumed after an upgrade names its loads by the hash of these
// bytes): with --baseline, that build's history_convert_bench runs right
// after ours, or right before it in every other round, on the same core
// (the first of two runs pays for what the one before left), its ratio
// printed beside
// ours, and the SHA-256 of each of our outputs is checked against its own;
// without, against the hashes recorded in history_convert_hashes.json for a
// fixture of the same SHA-256. A difference fails the bench.
// Long: a W&B-style history of ROWS rows (default 1,000,000) x 50 DOUBLE
// columns (some nulls) plus two packed-histogram columns, `_timestamp` a
// DOUBLE, ZSTD. Our convert_history_to_tsv (one text, then written out) and
// stream_history_tsv (pieces written as they come) against DuckDB's unpivot
// (one line per non-null cell) copied to a TSV file (goal: DuckDB's time over
// ours at least 1.2); write_history_parquet (the scalar table written to
// its file row group by row group as the history is read, as the bulk import
// does) against DuckDB's COPY of the same points to Parquet.
// Wide and sparse: 200,000 rows x 2,000 DOUBLE columns with five values per
// row plus one dense column (tests/oracle/make_wide_history.mjs). Our
// convert_history_to_tsv and read_history_points (each point written as a
// line) against DuckDB's unpivot to a TSV file (goals: DuckDB's time over
// ours at least 1.5, our peak memory at most DuckDB's).
// Fixtures are written by DuckDB into tests/oracle/fixtures-large/ the first
// time, outside the clock. Each side runs in a fresh process (DuckDB with
// threads=1 in a node process of its own), one right after the other, so
// that both meet the same load, each after the files written before it are
// flushed to disk and dropped from the page cache (outside the clock); peak
// memory is each process's own. Five
// rounds (ROUNDS=N); each ratio printed as the median of the rounds, with
// min and max and the machine's load average over the rounds. The core is BENCH_CPU (default: the last of the
// cores the bench was started on); the work outside the clock runs on all
// of those cores, and none other.
// Needs tests/oracle/node_modules.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(root, 'tests/oracle/package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');
const self = new URL(import.meta.url).pathname;

// A child: runs the SQL on stdin with one DuckDB thread and reports its time
// and this process's peak memory.
if (process.argv[2] === '--duckdb-run') {
  const sql = fs.readFileSync(0, 'utf8');
  const db = await DuckDBInstance.create(':memory:', { threads: '1' });
  const con = await db.connect();
  const t0 = process.hrtime.bigint();
  await con.run(sql);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  // The memory map's own high-water mark: the process maximum would carry
  // over the larger parent's from the fork.
  const hwm = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  console.log(JSON.stringify({ seconds, peak_rss_kib: hwm ? Number(hwm[1]) : process.resourceUsage().maxRSS }));
  process.exit(0);
}
// A child on every core: the SQL on stdin, its rows as JSON.
if (process.argv[2] === '--duckdb-query') {
  const sql = fs.readFileSync(0, 'utf8');
  const db = await DuckDBInstance.create(':memory:', { memory_limit: '4GB', temp_directory: process.argv[3] });
  const con = await db.connect();
  const rows = (await con.runAndReadAll(sql)).getRowObjectsJson();
  console.log(JSON.stringify(rows));
  process.exit(0);
}

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  if (i < 0) return undefined;
  const v = args[i + 1];
  args.splice(i, 2);
  return v;
};
const only = option('--only');
const baselineDir = option('--baseline');
const rows = Number(option('--rows') ?? 1_000_000);
const build = path.resolve(args[0] ?? path.join(root, 'build'));
const exe = path.join(build, 'bench', 'history_convert_bench');
const baselineExe = baselineDir && path.join(path.resolve(baselineDir), 'bench', 'history_convert_bench');
const hashesFile = path.join(root, 'bench', 'history_convert_hashes.json');
const recorded = fs.existsSync(hashesFile) ? JSON.parse(fs.readFileSync(hashesFile, 'utf8')) : {};
const dir = path.join(root, 'tests/oracle/fixtures-large');
fs.mkdirSync(dir, { recursive: true });

// The cores this process may run on ("0-3,6"), as the kernel lists them.
function ownCores() {
  const m = /^Cpus_allowed_list:\s*(\S+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  if (!m) throw new Error('no Cpus_allowed_list in /proc/self/status');
  return m[1];
}
function expandCores(list) {
  return list.split(',').flatMap((part) => {
    const [a, b = a] = part.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, k) => String(a + k));
  });
}

// Both sides on the same core: the whole bench runs pinned to it, and the
// processes it starts inherit that. The cores it was started on are kept
// for what runs outside the clock (the pinned process sees only one).
const cores = (process.env.BENCH_PINNED && process.env.BENCH_CORES) || ownCores();
const coreList = expandCores(cores);
const cpu = process.env.BENCH_CPU ?? coreList[coreList.length - 1];
if (process.env.BENCH_PINNED !== cpu) {
  try {
    execFileSync('taskset', ['-c', cpu, process.execPath, self, ...process.argv.slice(2)],
      { stdio: 'inherit', env: { ...process.env, BENCH_PINNED: cpu, BENCH_CORES: cores } });
    process.exit(0);
  } catch (e) {
    process.exit(e.status ?? 1);
  }
}

const load = () => `load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`;
const spread = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return `min ${v[0].toFixed(2)}  median ${v[Math.floor(v.length / 2)].toFixed(2)}  max ${v[v.length - 1].toFixed(2)}`;
};
const rate = (n, s) => `${(n / s / 1e6).toFixed(2)} M lines/s`;
const mib = (kib) => `${(kib / 1024).toFixed(0)} MiB`;
const rounds = Number(process.env.ROUNDS ?? 5);
let failed = false;
// The load average (one minute) of each round, for the summary lines.
const loads = [];
const loadSpan = () => {
  const v = [...loads].sort((a, b) => a - b);
  return v.length ? `load ${v[0].toFixed(1)} to ${v[v.length - 1].toFixed(1)}` : '';
};
const summary = (xs) => `median ${[...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)].toFixed(2)}` +
  ` (${spread(xs)}; ${loadSpan()})`;

// Outside the clock, before each timed run: the files the runs before it
// wrote (gigabytes in a long round) go to disk first, so that no run is
// held back by the kernel flushing what another wrote, and their pages
// leave the page cache (dd's nocache drops a whole file's), so that no run
// pays for the kernel reclaiming what another left there: a round's second
// writer of 3 GB otherwise took up to twice the first's time.
const written = /_(ours|base|duckdb)[^/]*\.(tsv|parquet)$/;
function settle() {
  execFileSync('sync');
  for (const name of fs.readdirSync(dir)) {
    if (written.test(name))
      execFileSync('dd', [`if=${path.join(dir, name)}`, 'iflag=nocache', 'count=0', 'status=none']);
  }
}
function ours(mode, file, out, binary = exe) {
  settle();
  return JSON.parse(execFileSync(binary, [mode, file, out], { maxBuffer: 1 << 20 }).toString());
}
// Ours and the baseline build's run of one mode, in turns: the first of two
// runs meets what the run before left (memory to compact into huge pages,
// files being flushed), so the baseline goes first in every other round.
// The baseline's output lies beside ours, named with _base for _ours.
function paired(round, mode, file, out) {
  if (!baselineExe) return [ours(mode, file, out), undefined];
  const theirs = () => ours(mode, file, out.replace(/_ours/, '_base'), baselineExe);
  if (round % 2 === 1) {
    const b = theirs();
    return [ours(mode, file, out), b];
  }
  const o = ours(mode, file, out);
  return [o, theirs()];
}
function sha256(file) {
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(1 << 22);
  for (let n; (n = fs.readSync(fd, buf, 0, buf.length, null)) > 0;) hash.update(buf.subarray(0, n));
  fs.closeSync(fd);
  return hash.digest('hex');
}
// Our output of `mode` against the baseline build's output of the same
// mode (BASE, when it ran), else against the hash recorded for the fixture.
function checkBytes(fixture, mode, oursFile, baseFile) {
  const got = sha256(oursFile);
  let want, from;
  if (baseFile) {
    want = sha256(baseFile);
    from = 'the baseline build';
  } else {
    const known = recorded[path.basename(fixture)];
    if (known && known.fixture_sha256 === sha256(fixture)) {
      want = known[mode];
      from = 'the recorded hash';
    }
  }
  if (!want) {
    console.log(`  bytes ${mode}: sha256 ${got}, not checked (no baseline, no hash recorded for this fixture)`);
    return;
  }
  const same = got === want;
  console.log(`  bytes ${mode}: sha256 ${got} ${same ? 'same as' : 'DIFFERS from'} ${from}`);
  failed ||= !same;
}
function duck(sql) {
  settle();
  return JSON.parse(execFileSync(process.execPath, [self, '--duckdb-run'], { input: sql, maxBuffer: 1 << 20 }).toString());
}
// Outside the clock and on every core the bench was started on.
function query(sql) {
  const tmp = path.join(dir, 'duckdb_tmp');
  return JSON.parse(execFileSync('taskset', ['-c', cores, process.execPath, self, '--duckdb-query', tmp],
    { input: sql, maxBuffer: 1 << 26 }).toString());
}

const tsvOf = (file, columns) => `read_csv('${file}', delim = '\t', header = false, quote = '', escape = '',
  columns = {${columns.map((c) => `'${c}': 'VARCHAR'`).join(', ')}})`;

// Our lines (run, metric, step, value, time) against DuckDB's (step, metric,
// value, time): each (metric, step) once on each side, the same cells, values
// to six significant digits, times to the millisecond.
function compareLines(oursFile, duckFile, what) {
  const [r] = query(`
    with o as (select metric, step::bigint as step, value::double as v, time::double as t
               from ${tsvOf(oursFile, ['run', 'metric', 'step', 'value', 'time'])}),
         d as (select metric, step::bigint as step, value::double as v, time::double as t
               from ${tsvOf(duckFile, ['step', 'metric', 'value', 'time'])})
    select (select count(*) from o) as ours, (select count(*) from d) as duckdb,
      (select count(*) from (select 1 from o group by metric, step having count(*) > 1)) as repeated,
      (select count(*) from o full outer join d using (metric, step)
        where o.v is null or d.v is null
           or not (o.v = d.v or (isnan(o.v) and isnan(d.v)) or abs(o.v - d.v) <= 5.0001e-6 * abs(d.v))
           or not (abs(o.t - d.t) <= 0.0005 + 1e-6)) as differ`);
  const ok = r.ours === r.duckdb && Number(r.repeated) === 0 && Number(r.differ) === 0;
  console.log(`  compare ${what}: ours ${r.ours} lines, DuckDB ${r.duckdb}, repeated ${r.repeated}, differing ${r.differ}: ${ok ? 'same' : 'MISMATCH'}`);
  failed ||= !ok;
}

// Our point table against DuckDB's: values exactly, times as milliseconds.
function compareParquet(oursFile, duckFile) {
  const [r] = query(`
    with o as (select metric, step, value as v, wall_time_ms as ms from read_parquet('${oursFile}')),
         d as (select metric, step, value as v, wall_time_ms as ms from read_parquet('${duckFile}'))
    select (select count(*) from o) as ours, (select count(*) from d) as duckdb,
      (select count(*) from (select 1 from o group by metric, step having count(*) > 1)) as repeated,
      (select count(*) from o full outer join d using (metric, step)
        where o.v is null or d.v is null or not (o.v = d.v or (isnan(o.v) and isnan(d.v))) or o.ms <> d.ms) as differ`);
  const ok = r.ours === r.duckdb && Number(r.repeated) === 0 && Number(r.differ) === 0;
  console.log(`  compare Parquet: ours ${r.ours} points, DuckDB ${r.duckdb}, repeated ${r.repeated}, differing ${r.differ}: ${ok ? 'same' : 'MISMATCH'}`);
  failed ||= !ok;
}

const unpivot = (file, cols) => `select _step as step, metric, value, _timestamp as time from
  (unpivot (select _step, _timestamp, ${cols.map((c) => `"${c}"`).join(', ')} from read_parquet('${file}'))
   on ${cols.map((c) => `"${c}"`).join(', ')} into name metric value value)`;
const toTsv = (sql, out) => `copy (${sql}) to '${out}' (format csv, delimiter '\t', header false, quote '')`;

console.log(`${os.cpus().length} cores, started on ${cores}, both sides on core ${cpu}; ${load()}`);

if (only !== 'wide') {
  const cols = Array.from({ length: 50 }, (_, k) => `m${k}`);
  const file = path.join(dir, `history_long_${rows}.parquet`);
  if (!fs.existsSync(file)) {
    const db = await DuckDBInstance.create(':memory:', { threads: '1' });
    const con = await db.connect();
    const metrics = cols.map((c, k) => `case when (i + ${k}) % 10 = 0 then null else round(sin(i * ${k + 1}) * 1000, 4) end as "${c}"`).join(', ');
    const hist = (k) => `{'_type': 'histogram', 'packedBins': {'min': -1.0::double, 'size': 0.0625::double,
        'count': [i % 7, ${k}, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32]}}`;
    await con.run(`copy (select i::bigint as _step, (1700000000 + i * 0.25)::double as _timestamp, (i * 0.25)::double as _runtime,
        ${metrics},
        case when i % 10 = 0 then ${hist(1)} else null end as "weights",
        case when i % 10 = 5 then ${hist(2)} else null end as "grads"
      from range(${rows}) t(i)) to '${file}' (format parquet, compression zstd)`);
  }
  const duckTsv = path.join(dir, 'long_duckdb.tsv');
  const duckParquet = path.join(dir, 'long_duckdb_points.parquet');
  const oursTsv = path.join(dir, 'long_ours.tsv');
  const oursStream = path.join(dir, 'long_ours_stream.tsv');
  const oursParquet = path.join(dir, 'long_ours_points.parquet');
  const base = (f) => f.replace(/_ours/, '_base');
  console.log(`Long: ${rows} rows x 50 DOUBLE columns + 2 packed histograms (ZSTD)`);
  const r = { tsv: [], stream: [], parquet: [], baseTsv: [], baseStream: [], baseParquet: [],
              streamMemory: [], parquetMemory: [] };
  loads.length = 0;
  for (let round = 0; round < rounds; round++) {
    const d = duck(toTsv(unpivot(file, cols), duckTsv));
    const [o, bo] = paired(round, 'tsv', file, oursTsv);
    const [s, bs] = paired(round, 'tsv-to', file, oursStream);
    const dp = duck(`copy (select 'wandbimp_AbCdEfGhIjKlMnOpQrStUvWx' as run_id, metric, step::ubigint as step, value,
        round(time * 1000)::bigint as wall_time_ms from (${unpivot(file, cols)})) to '${duckParquet}' (format parquet, compression zstd)`);
    const [op, bp] = paired(round, 'parquet', file, oursParquet);
    loads.push(os.loadavg()[0]);
    r.tsv.push(d.seconds / o.seconds);
    r.stream.push(d.seconds / s.seconds);
    r.parquet.push(dp.seconds / op.seconds);
    r.streamMemory.push(s.peak_rss_kib / d.peak_rss_kib);
    r.parquetMemory.push(op.peak_rss_kib / dp.peak_rss_kib);
    if (baselineExe) {
      r.baseTsv.push(d.seconds / bo.seconds);
      r.baseStream.push(d.seconds / bs.seconds);
      r.baseParquet.push(dp.seconds / bp.seconds);
    }
    const was = (b, dd) => (b ? `  (baseline ${b.seconds.toFixed(3)} s, ratio ${(dd / b.seconds).toFixed(2)})` : '');
    console.log(`round ${round + 1}; ${load()}`);
    console.log(`  TSV      ours ${o.seconds.toFixed(3)} s (${rate(o.lines, o.seconds)}, peak RSS ${mib(o.peak_rss_kib)})` +
                `  duckdb ${d.seconds.toFixed(3)} s (peak RSS ${mib(d.peak_rss_kib)})  ratio ${(d.seconds / o.seconds).toFixed(2)}` +
                was(bo, d.seconds));
    console.log(`  TSV file ours ${s.seconds.toFixed(3)} s (${rate(s.lines, s.seconds)}, peak RSS ${mib(s.peak_rss_kib)})` +
                `  ratio ${(d.seconds / s.seconds).toFixed(2)}` + was(bs, d.seconds));
    console.log(`  Parquet  ours ${op.seconds.toFixed(3)} s (peak RSS ${mib(op.peak_rss_kib)})` +
                `  duckdb ${dp.seconds.toFixed(3)} s (peak RSS ${mib(dp.peak_rss_kib)})  ratio ${(dp.seconds / op.seconds).toFixed(2)}` +
                was(bp, dp.seconds));
    if (round === 0) {
      compareLines(oursTsv, duckTsv, 'TSV');
      compareLines(oursStream, duckTsv, 'TSV file');
      compareParquet(oursParquet, duckParquet);
      checkBytes(file, 'tsv', oursTsv, baselineExe && base(oursTsv));
      checkBytes(file, 'tsv-to', oursStream, baselineExe && base(oursStream));
      checkBytes(file, 'parquet', oursParquet, baselineExe && base(oursParquet));
    }
    for (const f of [duckTsv, duckParquet, oursTsv, oursStream, oursParquet]) {
      fs.rmSync(f, { force: true });
      fs.rmSync(base(f), { force: true });
    }
  }
  const beside = (xs) => (xs.length ? `; baseline build ${summary(xs)}` : '');
  console.log(`Long TSV ratio (DuckDB's time / ours, one text): ${summary(r.tsv)}${beside(r.baseTsv)}`);
  console.log(`Long TSV ratio (DuckDB's time / ours, pieces to a file, goal >= 3.34): ${summary(r.stream)}${beside(r.baseStream)}`);
  console.log(`Long Parquet ratio (DuckDB's time / ours, goal >= 3.34): ${summary(r.parquet)}${beside(r.baseParquet)}`);
  console.log(`Long TSV pieces peak memory over DuckDB's (goal < 1): ${summary(r.streamMemory)}`);
  console.log(`Long Parquet peak memory over DuckDB's (goal < 1): ${summary(r.parquetMemory)}`);
}

if (only !== 'long') {
  const wideRows = 200_000, wideCols = 2000;
  const file = path.join(dir, `history_wide_${wideRows}x${wideCols}.parquet`);
  if (!fs.existsSync(file)) {
    execFileSync('taskset', ['-c', cores, process.execPath,
      path.join(root, 'tests/oracle/make_wide_history.mjs'), file, String(wideRows), String(wideCols)], { stdio: 'inherit' });
  }
  const names = ['loss', ...Array.from({ length: wideCols }, (_, k) => `layer_${String(k).padStart(4, '0')}/grad_norm`)];
  const duckTsv = path.join(dir, 'wide_duckdb.tsv');
  const oursTsv = path.join(dir, 'wide_ours.tsv');
  const oursPoints = path.join(dir, 'wide_ours_points.tsv');
  const base = (f) => f.replace(/_ours/, '_base');
  console.log(`Wide and sparse: ${wideRows} rows x ${wideCols} DOUBLE columns, 5 values per row, + 1 dense column (ZSTD)`);
  const tsvRatios = [], pointRatios = [], tsvMemory = [], pointMemory = [], baseTsv = [], basePoints = [];
  loads.length = 0;
  for (let round = 0; round < rounds; round++) {
    const d = duck(toTsv(unpivot(file, names), duckTsv));
    const [o, bo] = paired(round, 'tsv', file, oursTsv);
    const [p, bp] = paired(round, 'points', file, oursPoints);
    loads.push(os.loadavg()[0]);
    tsvRatios.push(d.seconds / o.seconds);
    pointRatios.push(d.seconds / p.seconds);
    tsvMemory.push(o.peak_rss_kib / d.peak_rss_kib);
    pointMemory.push(p.peak_rss_kib / d.peak_rss_kib);
    if (baselineExe) {
      baseTsv.push(d.seconds / bo.seconds);
      basePoints.push(d.seconds / bp.seconds);
    }
    const was = (b) => (b ? `  (baseline ${b.seconds.toFixed(3)} s, ratio ${(d.seconds / b.seconds).toFixed(2)})` : '');
    console.log(`round ${round + 1}; ${load()}`);
    console.log(`  duckdb ${d.seconds.toFixed(3)} s (peak RSS ${mib(d.peak_rss_kib)})`);
    console.log(`  TSV    ours ${o.seconds.toFixed(3)} s (${rate(o.lines, o.seconds)}, peak RSS ${mib(o.peak_rss_kib)})  ratio ${(d.seconds / o.seconds).toFixed(2)}${was(bo)}`);
    console.log(`  points ours ${p.seconds.toFixed(3)} s (${rate(p.lines, p.seconds)}, peak RSS ${mib(p.peak_rss_kib)})  ratio ${(d.seconds / p.seconds).toFixed(2)}${was(bp)}`);
    if (round === 0) {
      compareLines(oursTsv, duckTsv, 'TSV');
      compareLines(oursPoints, duckTsv, 'points');
      checkBytes(file, 'tsv', oursTsv, baselineExe && base(oursTsv));
      checkBytes(file, 'points', oursPoints, baselineExe && base(oursPoints));
    }
    for (const f of [duckTsv, oursTsv, oursPoints]) {
      fs.rmSync(f, { force: true });
      fs.rmSync(base(f), { force: true });
    }
  }
  const beside = (xs) => (xs.length ? `; baseline build ${summary(xs)}` : '');
  console.log(`Wide TSV ratio (DuckDB's time / ours, goal >= 1.5, and no lower than the baseline's): ${summary(tsvRatios)}${beside(baseTsv)}`);
  console.log(`Wide points ratio (DuckDB's time / ours, goal >= 1.5, and no lower than the baseline's): ${summary(pointRatios)}${beside(basePoints)}`);
  console.log(`Wide TSV peak memory over DuckDB's (goal <= 1): ${summary(tsvMemory)}`);
  console.log(`Wide points peak memory over DuckDB's (goal <= 1): ${summary(pointMemory)}`);
}

fs.rmSync(path.join(dir, 'duckdb_tmp'), { recursive: true, force: true });
if (failed) {
  console.log('FAILED: the outputs differ');
  process.exit(1);
}
