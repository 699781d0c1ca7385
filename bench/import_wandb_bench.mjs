// `velmora import wandb` throughput and memory, beside DuckDB.
//   node bench/import_wandb_bench.mjs [build_dir] [runs=20] [steps=50000]
// A generated export folder (manifest layout) of RUNS runs x 10 DOUBLE
// metrics x STEPS steps plus one packed-histogram metric, written by DuckDB.
// Direct: the import runs under `taskset -c 0,1` into the fake ClickHouse
// in count-only mode; DuckDB (threads=1) reads the same parts and writes
// the same point lines as TSV to /dev/null. Prints, for each of ROUNDS
// rounds (default 3), points per second of each, the cores we used and the
// fake's CPU time (it must not be the bottleneck); then the ratio as min /
// median / max (goal >= 1.5) and our RSS, sampled through the import, for
// half of the runs and for all of them (goal: flat). Pipeline: the
// same import through the fake ingest service answering at once and at
// 20 ms per batch. Needs tests/oracle/node_modules.
import { createRequire } from 'node:module';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(root, 'tests/oracle/package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const runs = Number(process.argv[3] ?? 20);
const steps = Number(process.argv[4] ?? 50_000);
const velmora = path.join(build, 'velmora');
const exportDir = path.join(root, 'tests/oracle/fixtures-large', `import_${runs}x${steps}`);
const metrics = Array.from({ length: 10 }, (_, k) => `m${k}`);

const db = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await db.connect();

// -- the export folder --------------------------------------------------------
const parts = [];
for (let r = 0; r < runs; r++) {
  const runDir = path.join(exportDir, `proj${r % 4}`, `run${r}`);
  const file = path.join(runDir, 'history_0.parquet');
  parts.push([`run${r}`, file]);
  if (fs.existsSync(path.join(runDir, 'run.json'))) continue;
  fs.mkdirSync(runDir, { recursive: true });
  const cols = metrics.map((m, k) => `sin(i * ${k + 1} + ${r}) * 100 as "${m}"`).join(', ');
  await con.run(`copy (select i::bigint as _step, 1700000000 + i * 0.5 as _timestamp, i * 0.5 as _runtime, ${cols},
      case when i % 100 = 0 then {'_type': 'histogram', 'packedBins': {'min': -1.0::double, 'size': 0.125::double,
        'count': [i % 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]}} else null end as "weights"
    from range(${steps}) t(i)) to '${file}' (format parquet, compression zstd)`);
  fs.writeFileSync(path.join(runDir, 'run.json'), JSON.stringify({
    format_version: 1, source: 'wandb', entity: 'bench', wandb_node_id: `node-${r}`, wandb_run_id: `run${r}`,
    name: `run ${r}`, project: `proj${r % 4}`, state: 'finished', created_at: '2024-01-01T00:00:00Z',
    runtime_seconds: 1.0, group: null, job_type: null, notes: null, config: {}, summary: {}, tags: [],
    system: {}, metric_definitions: [], files: { history: ['history_0.parquet'], media: [] }, complete: true,
  }));
}
const points = runs * steps * metrics.length;

// -- DuckDB, one thread, the same point lines to /dev/null ---------------------
const unpivot = parts.map(([id, f]) => `select '${id}' as run_id, metric, _step as step, value, _timestamp as time
  from (unpivot (select _step, _timestamp, ${metrics.map((m) => `"${m}"`).join(', ')} from read_parquet('${f}'))
  on ${metrics.map((m) => `"${m}"`).join(', ')} into name metric value value)`).join(' union all ');
async function duckdbSeconds() {
  const t0 = process.hrtime.bigint();
  await con.run(`copy (${unpivot}) to '/dev/null' (format csv, delimiter '\t', header false)`);
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

// -- the fakes ------------------------------------------------------------------
function startFake(script, args) {
  const portFile = path.join(os.tmpdir(), `velmora-bench-${process.pid}-${script}.port`);
  fs.rmSync(portFile, { force: true });
  const proc = spawn('/usr/bin/python3', [path.join(root, 'tests/fakes', script), '--port-file', portFile, ...args],
                     { stdio: 'ignore' });
  const end = Date.now() + 20000;
  while (!fs.existsSync(portFile)) {
    if (Date.now() > end) throw new Error(`${script} did not start`);
    spawnSync('sleep', ['0.05']);
  }
  return { proc, url: `http://127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}` };
}
async function control(url, p, body) {
  const r = await fetch(url + p, body ? { method: 'POST', body: JSON.stringify(body) } : {});
  return r.json();
}

const ch = startFake('fake_clickhouse.py', ['--count-only', '--user', 'bench', '--password', 'pw', '--database', 'bench']);
const ingest = startFake('fake_ingest.py', ['--control', '--count-only']);
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-bench-home-'));
const env = {
  PATH: process.env.PATH, HOME: home, NO_COLOR: '1', VELMORA_HOST: ingest.url,
  CLICKHOUSE_URL: ch.url, CLICKHOUSE_USER: 'bench', CLICKHOUSE_PASSWORD: 'pw', CLICKHOUSE_DATABASE: 'bench',
};

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}
// CPU seconds (user + system) a process has used so far.
function cpuSeconds(pid) {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;
  } catch { return 0; }
}

// One import under taskset on two cores; seconds, RSS samples (KiB) and
// the CPU seconds it used (last sample before it ended).
async function runImport(extra) {
  fs.rmSync(path.join(exportDir, '.velmora-import-checkpoint.db'), { force: true });
  for (const s of ['-wal', '-shm']) fs.rmSync(path.join(exportDir, '.velmora-import-checkpoint.db' + s), { force: true });
  const t = process.hrtime.bigint();
  const child = spawn('taskset', ['-c', '0,1', velmora, 'import', 'wandb', exportDir, '--api-key', 'bench-key', ...extra],
                      { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const samples = [];
  let cpu = 0;
  const timer = setInterval(() => {
    const v = rssKiB(child.pid);
    if (v) samples.push(v);
    cpu = Math.max(cpu, cpuSeconds(child.pid));
  }, 50);
  const status = await new Promise((resolve) => child.on('close', resolve));
  clearInterval(timer);
  if (status !== 0) throw new Error(`import failed (${status}): ${err}\n${out}`);
  return { seconds: Number(process.hrtime.bigint() - t) / 1e9, samples, cpu };
}

const mib = (k) => (k / 1024).toFixed(0);
const rate = (n, s) => `${(n / s / 1e6).toFixed(2)} M points/s`;
const peak = (s) => Math.max(0, ...s);
// Half the runs against all of them: both above the number of runs whose
// history the import holds at one time, so that flat means flat.
const half = Math.max(1, Math.floor(runs / 2));
const rounds = Number(process.env.ROUNDS ?? 3);
const spread = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return `min ${v[0].toFixed(2)}  median ${v[Math.floor(v.length / 2)].toFixed(2)}  max ${v[v.length - 1].toFixed(2)}`;
};

console.log(`import of ${runs} runs x 10 metrics x ${steps} steps (${points} points) + a histogram metric; ` +
            `load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
const directSmall = await runImport(['--direct', '--sample', String(half)]);
const ratios = [];
let direct;
for (let round = 0; round < rounds; round++) {
  // Each side right after the other, so that both meet the same load.
  const duckSeconds = await duckdbSeconds();
  await control(ch.url, '/_fake/reset', {});
  const fakeCpu0 = cpuSeconds(ch.proc.pid);
  direct = await runImport(['--direct']);
  const fakeCpu = cpuSeconds(ch.proc.pid) - fakeCpu0;
  const chState = await control(ch.url, '/_fake/state');
  ratios.push(duckSeconds / direct.seconds);
  console.log(`  round ${round + 1}: direct ours ${direct.seconds.toFixed(2)} s (${rate(points, direct.seconds)}, ` +
              `${(direct.cpu / direct.seconds).toFixed(2)} cores; ClickHouse counted ${chState.counted_lines} lines ` +
              `using ${fakeCpu.toFixed(2)} CPU s)  duckdb ${duckSeconds.toFixed(2)} s (${rate(points, duckSeconds)})  ` +
              `ratio ${(duckSeconds / direct.seconds).toFixed(2)}`);
}
console.log(`  direct ratio (DuckDB's time / ours, goal >= 1.5): ${spread(ratios)}`);
console.log(`  RSS      peak ${mib(peak(direct.samples))} MiB for ${runs} runs, ${mib(peak(directSmall.samples))} MiB ` +
            `for ${half}; samples (MiB): ${direct.samples.filter((_, i) => i % 10 === 0).map(mib).join(' ')}`);

const pipeline = await runImport([]);
const inState = await control(ingest.url, '/_fake/state');
console.log(`  pipeline ours ${pipeline.seconds.toFixed(2)} s (${rate(points, pipeline.seconds)}; ingest counted ` +
            `${inState.counted_lines} lines), peak RSS ${mib(peak(pipeline.samples))} MiB`);
await control(ingest.url, '/_fake/reset', {});
await control(ingest.url, '/_fake/script', { endpoint: '/ingest/batch', steps: Array(100000).fill({ delay: 0.02 }) });
const slow = await runImport([]);
console.log(`  pipeline at 20 ms per batch ${slow.seconds.toFixed(2)} s (${rate(points, slow.seconds)}), ` +
            `peak RSS ${mib(peak(slow.samples))} MiB`);

ch.proc.kill('SIGTERM');
ingest.proc.kill('SIGTERM');
fs.rmSync(home, { recursive: true, force: true });
