// Writes Parquet fixtures with DuckDB and, beside each, DuckDB's own reading
// of it (one JSON object per row, in file order) for the reader tests.
//   node make_fixtures.mjs [out_dir]
// Also: node make_fixtures.mjs --dump FILE   prints DuckDB's rows of FILE,
// used by the tests to read back files our writer produced.
import { DuckDBInstance } from '@duckdb/node-api';
import fs from 'node:fs';
import path from 'node:path';
import * as duck from './duck_reading.mjs';

const db = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await db.connect();

const rows = (file) => duck.rows(con, file);
const types = (file) => duck.types(con, file);
const reading = duck.reading;

if (process.argv[2] === '--dump') {
  const file = process.argv[3];
  console.log(reading(await types(file), await rows(file)));
  process.exit(0);
}

const out = process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'formats', 'fixtures');
fs.mkdirSync(out, { recursive: true });

// A W&B-like history table: bookkeeping columns, numeric metrics of every
// width with nulls, strings of low and high cardinality, lists, and the
// packed-histogram struct (null struct, null child, list counts).
const history = `
select
  i::bigint as _step,
  case when i % 7 = 3 then null else 1700000000 + i * 0.25 end as _timestamp,
  i * 0.5 as _runtime,
  case when i % 5 = 0 then null else (i % 100)::tinyint end as i8,
  (i * 3 - 200)::smallint as i16,
  case when i % 3 = 0 then null else (i * 1000 - 7)::integer end as i32,
  (i * 1000000007)::bigint as i64,
  (i % 250)::utinyint as u8,
  (i * 11)::usmallint as u16,
  (i * 100003)::uinteger as u32,
  (18446744073709551615 - i)::ubigint as u64,
  case when i % 4 = 1 then null else (i / 7.0)::float end as loss,
  case when i % 6 = 2 then null else sin(i) * 1000 end as acc,
  case when i % 9 = 0 then 'NaN'::double when i % 9 = 1 then 'inf'::double when i % 9 = 2 then '-inf'::double else i::double end as special,
  (i % 2 = 0) as flag,
  'run-' || (i % 3) as run,
  case when i % 10 = 0 then null else substr(md5(i::varchar), 1, 6) end as text,
  case when i % 8 = 0 then null when i % 8 = 1 then [] else [i * 1.5::double, null, i * 2.5::double] end as dlist,
  [i, i + 1] as ilist,
  case when i % 11 = 0 then null
       else {'_type': 'histogram',
             'packedBins': case when i % 11 = 1 then null
                                else {'min': i * 0.1::double, 'size': 0.5::double, 'count': [i % 5, 1, 2]} end,
             'values': case when i % 13 = 0 then null else [i, i * 2] end} end as hist,
  {'a': case when i % 4 = 0 then null else {'b': case when i % 3 = 0 then null else [[i], [], null] end} end} as deep,
  map([('k' || (i % 3))], [i]) as m,
  make_timestamp(1700000000000000 + i * 1000000) as ts,
  (i * 1.25)::decimal(10, 2) as dec,
  case when i % 3 = 0 then null else (i * 1.5)::decimal(38, 3) end as bigdec,
  ('2024-01-01'::date + i::integer) as day
from range(80) t(i)`;

const codecs = ['uncompressed', 'snappy', 'gzip', 'zstd', 'lz4_raw', 'brotli'];
const versions = ['v1', 'v2'];
const made = [];
// history_uncompressed_v1 comes first: its reading is the reference the
// other codec and page-version variants must match.
for (const codec of codecs) {
  for (const version of versions) {
    const name = `history_${codec}_${version}.parquet`;
    await con.run(`copy (${history}) to '${path.join(out, name)}' (format parquet, compression ${codec}, parquet_version ${version}, row_group_size 30)`);
    made.push(name);
  }
}
// Strings too varied for a dictionary. (A dictionary that gives way to PLAIN
// pages within one chunk is hand-built in parquet_reader_test.cpp: DuckDB
// decides per chunk.)
await con.run(`copy (select i, case when i < 50 then 'same' else substr(md5(i::varchar), 1, 8) end as s from range(400) t(i)) to '${path.join(out, 'many_strings.parquet')}' (format parquet, compression zstd, row_group_size 400)`);
made.push('many_strings.parquet');
// No rows at all, and one row group per row.
await con.run(`copy (select 1::integer as a, 'x' as b from range(0)) to '${path.join(out, 'empty.parquet')}' (format parquet)`);
made.push('empty.parquet');
await con.run(`copy (select i::integer as a, [i::double] as b from range(5) t(i)) to '${path.join(out, 'tiny_groups.parquet')}' (format parquet, row_group_size 1)`);
made.push('tiny_groups.parquet');

for (const name of made) {
  const file = path.join(out, name);
  if (name.startsWith('history_') && name !== 'history_uncompressed_v1.parquet') {
    const mine = reading(await types(file), await rows(file));
    const ref = fs.readFileSync(path.join(out, 'history.json'), 'utf8').trim();
    if (mine !== ref) throw new Error(`${name} reads differently from the other history files`);
    continue;
  }
  const expect = reading(await types(file), await rows(file));
  fs.writeFileSync(name.startsWith('history_') ? path.join(out, 'history.json') : file.replace(/\.parquet$/, '.json'), expect + '\n');
}
const meta = await con.runAndReadAll(`select file_name, path_in_schema, encodings, compression from parquet_metadata('${out}/*.parquet') where path_in_schema in ('i32', 'acc', 'text', 'dlist, list, element', 's') order by all`);
for (const r of meta.getRows()) console.log(r.map(String).join('\t'));
