// `velmora import wandb` throughput and memory, beside DuckDB.
//   node bench/import_wandb_bench.mjs [build_dir] [runs=20] [steps=50000]
// A generated export folder (manifest layout) of RUNS runs x 10 DOUBLE
// metrics x STEPS steps plus one packed-histogram metric, written by DuckDB
// (`_timestamp` a DOUBLE, as W&B writes it).
// Direct: the import runs on one core (the first of the cores the bench
// was started on; nothing runs outside those) into the fake
// ClickHouse in count-only mode, which appends every scalar body it takes
// to a file; DuckDB (threads=1, its process on the same core) reads the
// same parts and writes the same point lines as TSV to a file. Prints, for
// each of ROUNDS rounds (default 3), points per second of each, the cores
// we used and the fake's CPU time (it must not be the bottleneck); then the
// ratio as min / median / max (goal >= 1.5) and our RSS for half of the
// runs and for all of them (goal: flat). The two files are then compared
// (every (metric, step) of every run once, values to six significant
// digits, times to the millisecond): any difference fails the benchmark.
// Memory: 8 runs x 2M points (10 metrics x 200,000 steps) through the
// pipeline (the fake ingest service answering at once) and the direct
// method (the fake ClickHouse counting what it takes), each with
// --concurrency 1, 4 and 20: peak RSS of each (goal: at 20 at most 1.5x the
// one at 1, and at most 512 MiB); then the pipeline at the default
// concurrency at 20 ms per batch.
// `--only speed` or `--only memory` runs one half.
// Needs tests/oracle/node_modules.
import { createRequire } from 'node:module';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import crypto from 'node:crypto';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(root, 'tests/oracle/package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');
const argv = process.argv.slice(2);
const onlyAt = argv.indexOf('--only');
const only = onlyAt >= 0 ? argv.splice(onlyAt, 2)[1] : null;
if (only !== null && only !== 'speed' && only !== 'memory') throw new Error('--only takes speed or memory');
const build = path.resolve(argv[0] ?? path.join(root, 'build'));
const runs = Number(argv[1] ?? 20);
const steps = Number(argv[2] ?? 50_000);
const velmora = path.join(build, 'velmora');
// The cores this process was started on ("0-3,6", as the kernel lists
// them): every process of the bench keeps to them.
const startCores = (() => {
  const m = /^Cpus_allowed_list:\s*(\S+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  if (!m) throw new Error('no Cpus_allowed_list in /proc/self/status');
  return m[1];
})();
const oneCore = startCores.split(/[-,]/)[0];
// The folder name changes with the fixture's shape: older folders held a
// DECIMAL `_timestamp`, which the conversion does not read as a time.
const exportDir = path.join(root, 'tests/oracle/fixtures-large', `import_f64_${runs}x${steps}`);
const memoryDir = path.join(root, 'tests/oracle/fixtures-large', 'import_f64_8x200000');
const metrics = Array.from({ length: 10 }, (_, k) => `m${k}`);

const db = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await db.connect();

// -- the export folders -------------------------------------------------------
async function makeExport(dir, count, length) {
  const out = [];
  for (let r = 0; r < count; r++) {
    const runDir = path.join(dir, `proj${r % 4}`, `run${r}`);
    const file = path.join(runDir, 'history_0.parquet');
    out.push([`run${r}`, file]);
    if (fs.existsSync(path.join(runDir, 'run.json'))) continue;
    fs.mkdirSync(runDir, { recursive: true });
    const cols = metrics.map((m, k) => `sin(i * ${k + 1} + ${r}) * 100 as "${m}"`).join(', ');
    await con.run(`copy (select i::bigint as _step, (1700000000 + i * 0.5)::double as _timestamp,
        (i * 0.5)::double as _runtime, ${cols},
        case when i % 100 = 0 then {'_type': 'histogram', 'packedBins': {'min': -1.0::double, 'size': 0.125::double,
          'count': [i % 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]}} else null end as "weights"
      from range(${length}) t(i)) to '${file}' (format parquet, compression zstd)`);
    fs.writeFileSync(path.join(runDir, 'run.json'), JSON.stringify({
      format_version: 1, source: 'wandb', entity: 'bench', wandb_node_id: `node-${r}`, wandb_run_id: `run${r}`,
      name: `run ${r}`, project: `proj${r % 4}`, state: 'finished', created_at: '2024-01-01T00:00:00Z',
      runtime_seconds: 1.0, group: null, job_type: null, notes: null, config: {}, summary: {}, tags: [],
      system: {}, metric_definitions: [], files: { history: ['history_0.parquet'], media: [] }, complete: true,
    }));
  }
  return out;
}
const parts = only === 'memory' ? [] : await makeExport(exportDir, runs, steps);
const points = runs * steps * metrics.length;

// -- DuckDB, one thread, the same point lines to a file ----------------------
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-import-bench-'));
const duckFile = path.join(scratch, 'duckdb.tsv');
const oursFile = path.join(scratch, 'ours.tsv');
const unpivot = parts.map(([id, f]) => `select '${id}' as run_id, metric, _step as step, value, _timestamp as time
  from (unpivot (select _step, _timestamp, ${metrics.map((m) => `"${m}"`).join(', ')} from read_parquet('${f}'))
  on ${metrics.map((m) => `"${m}"`).join(', ')} into name metric value value)`).join(' union all ');
async function duckdbSeconds() {
  fs.rmSync(duckFile, { force: true });
  const t0 = process.hrtime.bigint();
  await con.run(`copy (${unpivot}) to '${duckFile}' (format csv, delimiter '\t', header false)`);
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

// The id a run is registered under, and the storage key the fake ingest
// service gives it.
function storageKey(entity, node) {
  const digest = crypto.createHash('sha256').update(`wandb-import-run:v1\0${entity}\0${node}`).digest();
  return 'sk-wandbimp_' + digest.subarray(0, 18).toString('base64url');
}

// Differences between our lines and DuckDB's: lines of ours that are not
// DuckDB's (or come twice), and DuckDB's lines that we lack.
async function compareOutputs() {
  const keys = parts.map(([id], r) => `('${storageKey('bench', `node-${r}`)}', '${id}')`).join(', ');
  const cols = (names) => `{${names.map(([n, t]) => `'${n}': '${t}'`).join(', ')}}`;
  const read = (file, value, time) => `read_csv('${file}', delim = '\t', header = false, quote = '', escape = '',
      columns = ${cols([['run', 'VARCHAR'], ['metric', 'VARCHAR'], ['step', 'BIGINT'], ['value', value], ['time', time]])})`;
  const reader = await con.runAndReadAll(`
    with keys(key, run) as (values ${keys}),
    ours as (select k.run, o.metric, o.step, o.value, o.time, count(*) over (partition by k.run, o.metric, o.step) as n
             from ${read(oursFile, 'DOUBLE', 'DOUBLE')} o left join keys k on o.run = k.key),
    duck as (select * from ${read(duckFile, 'DOUBLE', 'DOUBLE')})
    select count(*) filter (where d.run is null or o.n <> 1 or o.run is null
                              or abs(o.value - d.value) > 5.000001e-6 * abs(d.value)
                              or round(o.time * 1000) <> round(d.time * 1000)),
           count(*) filter (where o.run is not null), count(*) filter (where d.run is not null)
    from ours o full outer join duck d on o.run = d.run and o.metric = d.metric and o.step = d.step`);
  const [bad, ours, duck] = reader.getRows()[0].map(Number);
  return { bad, ours, duck };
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

const chArgs = ['--count-only', '--user', 'bench', '--password', 'pw', '--database', 'bench'];
const ch = startFake('fake_clickhouse.py', [...chArgs, '--write-to', oursFile]);
// The memory runs' ClickHouse only counts: their bodies are not compared.
const chCount = startFake('fake_clickhouse.py', chArgs);
const ingest = startFake('fake_ingest.py', ['--control', '--count-only']);
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-bench-home-'));
const baseEnv = {
  PATH: process.env.PATH, HOME: home, NO_COLOR: '1', VELMORA_HOST: ingest.url,
  CLICKHOUSE_USER: 'bench', CLICKHOUSE_PASSWORD: 'pw', CLICKHOUSE_DATABASE: 'bench',
};
let env = { ...baseEnv, CLICKHOUSE_URL: ch.url };

// The peak resident size so far (the kernel's high-water mark, so that a
// peak between two samples is not missed).
function rssKiB(pid) {
  try {
    const m = /VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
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

// One import of `dir`, under `taskset -c CORES` when given; seconds, RSS
// samples (KiB) and the CPU seconds it used (last sample before it ended).
async function runImport(dir, extra, cores) {
  fs.rmSync(path.join(dir, '.velmora-import-checkpoint.db'), { force: true });
  for (const s of ['-wal', '-shm']) fs.rmSync(path.join(dir, '.velmora-import-checkpoint.db' + s), { force: true });
  const t = process.hrtime.bigint();
  const args = [velmora, 'import', 'wandb', dir, '--api-key', 'bench-key', ...extra];
  const child = cores ? spawn('taskset', ['-c', cores, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] })
                      : spawn(args[0], args.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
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
  }, 20);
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

let failed = false;
if (only !== 'memory') {
  console.log(`import of ${runs} runs x 10 metrics x ${steps} steps (${points} points) + a histogram metric; ` +
              `${os.cpus().length} CPUs (${os.cpus()[0]?.model ?? 'unknown'}), started on ${startCores}, ` +
              `both sides on core ${oneCore}, load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  const directSmall = await runImport(exportDir, ['--direct', '--sample', String(half)], oneCore);
  // DuckDB's threads on the core the import gets: one core each side.
  spawnSync('taskset', ['-a', '-c', '-p', oneCore, String(process.pid)], { stdio: 'ignore' });
  const ratios = [];
  let direct;
  for (let round = 0; round < rounds; round++) {
    // Each side right after the other, so that both meet the same load.
    const duckSeconds = await duckdbSeconds();
    await control(ch.url, '/_fake/reset', {});
    fs.rmSync(oursFile, { force: true });
    const fakeCpu0 = cpuSeconds(ch.proc.pid);
    direct = await runImport(exportDir, ['--direct'], oneCore);
    const fakeCpu = cpuSeconds(ch.proc.pid) - fakeCpu0;
    const chState = await control(ch.url, '/_fake/state');
    ratios.push(duckSeconds / direct.seconds);
    console.log(`  round ${round + 1}: direct ours ${direct.seconds.toFixed(2)} s (${rate(points, direct.seconds)}, ` +
                `${(direct.cpu / direct.seconds).toFixed(2)} cores; ClickHouse counted ${chState.counted_lines} lines ` +
                `using ${fakeCpu.toFixed(2)} CPU s)  duckdb ${duckSeconds.toFixed(2)} s (${rate(points, duckSeconds)})  ` +
                `ratio ${(duckSeconds / direct.seconds).toFixed(2)}`);
  }
  spawnSync('taskset', ['-a', '-c', '-p', startCores, String(process.pid)], { stdio: 'ignore' });
  console.log(`  direct ratio (DuckDB's time / ours, goal >= 1.5): ${spread(ratios)}`);
  console.log(`  RSS      peak ${mib(peak(direct.samples))} MiB for ${runs} runs, ${mib(peak(directSmall.samples))} MiB ` +
              `for ${half}`);
  const compared = await compareOutputs();
  console.log(`  outputs: ours ${compared.ours} lines, DuckDB's ${compared.duck}, ${compared.bad} differing`);
  failed = compared.bad !== 0 || compared.ours !== points || compared.duck !== points;
  if (failed) console.log('  MISMATCH: our lines differ from DuckDB\'s');
  fs.rmSync(scratch, { recursive: true, force: true });
}

// -- memory, pipeline and direct ----------------------------------------------
async function memory() {
  const memoryRuns = 8;
  const memorySteps = 200_000;
  await makeExport(memoryDir, memoryRuns, memorySteps);
  const expected = memoryRuns * (memorySteps * metrics.length + memorySteps / 100);
  const methods = [['pipeline', [], ingest], ['direct', ['--direct'], chCount]];
  env = { ...baseEnv, CLICKHOUSE_URL: chCount.url };
  console.log(`memory: ${memoryRuns} runs x 10 metrics x ${memorySteps} steps + a histogram metric; ${os.cpus().length} CPUs, load average ` +
              `${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  let ok = true;
  const one = async (method, extra, fake, concurrency) => {
    await control(fake.url, '/_fake/reset', {});
    const r = await runImport(memoryDir, [...extra, '--concurrency', String(concurrency)]);
    const counted = (await control(fake.url, '/_fake/state')).counted_lines;
    const p = peak(r.samples);
    console.log(`  ${method} --concurrency ${concurrency}: ${r.seconds.toFixed(2)} s ` +
                `(${rate(memoryRuns * memorySteps * metrics.length, r.seconds)}; ${counted} lines taken), ` +
                `peak RSS ${mib(p)} MiB`);
    if (counted !== expected) {
      console.log(`  MISMATCH: the ${method} import delivered ${counted} lines, not ${expected}`);
      ok = false;
    }
    return p;
  };
  for (const [method, extra, fake] of methods) {
    const peaks = {};
    for (const concurrency of [1, 4, 20]) peaks[concurrency] = await one(method, extra, fake, concurrency);
    const ratio = peaks[20] / peaks[1];
    const met = ratio <= 1.5 && peaks[20] <= 512 * 1024;
    console.log(`  ${method} memory: peak RSS at 20 over at 1 ${ratio.toFixed(2)} (at 4 ${(peaks[4] / peaks[1]).toFixed(2)}; ` +
                `goal <= 1.5), at 20 ${mib(peaks[20])} MiB (goal <= 512): ${met ? 'met' : 'NOT met'}`);
  }
  await control(ingest.url, '/_fake/reset', {});
  await control(ingest.url, '/_fake/script', { endpoint: '/ingest/batch', steps: Array(100000).fill({ delay: 0.02 }) });
  const slow = await runImport(memoryDir, []);
  console.log(`  pipeline at 20 ms per batch ${slow.seconds.toFixed(2)} s ` +
              `(${rate(memoryRuns * memorySteps * metrics.length, slow.seconds)}), peak RSS ${mib(peak(slow.samples))} MiB`);
  return ok;
}
if (only !== 'speed' && !(await memory())) failed = true;

ch.proc.kill('SIGTERM');
chCount.proc.kill('SIGTERM');
ingest.proc.kill('SIGTERM');
fs.rmSync(home, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
