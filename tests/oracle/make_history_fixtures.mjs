// Writes W&B-style history part files with DuckDB and, beside each, DuckDB's
// own reading of it (column types and rows as JSON), so the conversion tests
// compare our points with what an independent reader finds in the same files.
//   node make_history_fixtures.mjs [out_dir]
//   node make_history_fixtures.mjs --dump FILE     types and rows of FILE
//   node make_history_fixtures.mjs --schema FILE   name and repetition of each column
//   node make_history_fixtures.mjs --codecs FILE   the distinct codecs of its column chunks
import { DuckDBInstance } from '@duckdb/node-api';
import fs from 'node:fs';
import path from 'node:path';
import { readingOf } from './duck_reading.mjs';

const db = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await db.connect();

if (process.argv[2] === '--dump') {
  const file = process.argv[3];
  console.log(await readingOf(con, file));
  process.exit(0);
}
if (process.argv[2] === '--schema') {
  const r = await con.runAndReadAll(`select name, repetition_type from parquet_schema('${process.argv[3]}')`);
  console.log(JSON.stringify(r.getRows().map((x) => [x[0], x[1]])));
  process.exit(0);
}

if (process.argv[2] === '--codecs') {
  const r = await con.runAndReadAll(`select distinct compression from parquet_metadata('${process.argv[3]}') order by 1`);
  console.log(JSON.stringify(r.getRows().map((x) => x[0])));
  process.exit(0);
}

const out = process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'import_wandb', 'fixtures');
fs.mkdirSync(out, { recursive: true });

// Histogram cells: list counts (with a null element, an over-long list, a
// negative fraction), numeric counts with values, and cells that are not
// histograms (null packedBins, size 0).
const hist = (i) => `case when i % 11 = 0 then null
  else {'_type': 'histogram',
        'packedBins': case when i % 11 = 1 then null
                           when i % 11 = 2 then {'min': -1.0::double, 'size': 0.0::double, 'count': [1, 2]}
                           when i % 11 = 3 then {'min': 0.5::double, 'size': 0.25::double, 'count': range(1, 514)}
                           when i % 11 = 4 then {'min': 0.0::double, 'size': 0.1::double, 'count': [1, null, 3]}
                           else {'min': i * 0.1::double, 'size': 0.5::double, 'count': [i % 5, 1, 2, i]} end} end`;

// The main parts: one run's history in four codecs, several row groups.
const part = (lo, hi) => `
select
  case when i % 17 = 5 then null when i % 23 = 7 then -1 else i end::bigint as _step,
  case when i % 7 = 3 then null when i = ${lo + 4} then 'NaN'::double else 1700000000.1234 + i * 0.5 end as _timestamp,
  i * 0.5 as _runtime,
  case when i % 5 = 0 then null else (i % 100)::tinyint end as "int8",
  (i * 3 - 200)::smallint as "int16",
  (i * 1000 - 7)::integer as "int32",
  (i * 1000000007)::bigint as "int64",
  (i % 250)::utinyint as "uint8",
  (i * 11)::usmallint as "uint16",
  (i * 100003)::uinteger as "uint32",
  (18446744073709551615 - i)::ubigint as "uint64",
  (9007199254740993 + i)::bigint as "past_2_53",
  case when i % 4 = 1 then null else (i / 7.0)::float end as "loss/f32",
  case when i % 9 = 0 then 'NaN'::double when i % 9 = 1 then 'inf'::double when i % 9 = 2 then '-inf'::double
       else sin(i) * 10 ^ ((i % 13) - 6) end as "acc",
  (i * 0.00001)::double as "tiny",
  (i % 2 = 0) as "flag",
  'text-' || i as "note",
  {'a': i, 'b': 'x'} as "plain_struct",
  ${hist('i')} as "weights",
  {'packedBins': {'min': 1.0::double, 'size': 2.0::double, 'count': (i % 4)::bigint,
                  'values': case when i % 10 = 9 then null else [i, i + 1, -0.4::double] end},
   'values': [7.0::double]} as "numeric_count",
  i::double as "tab\there",
  (i * 2)::double as "line\nfeed",
  (i * 3)::double as "back\\slash",
  (i * 4)::double as "Genauigkeit ÄÖü σ"
from range(${lo}, ${hi}) t(i)`;

const parts = [
  ['history_0.parquet', 0, 70, 'zstd', 25],
  ['history_1.parquet', 70, 120, 'snappy', 20],
  ['history_2.parquet', 120, 150, 'gzip', 100],
  ['history_3.parquet', 150, 170, 'uncompressed', 7],
];
for (const [name, lo, hi, codec, rg] of parts) {
  await con.run(`copy (${part(lo, hi)}) to '${path.join(out, name)}' (format parquet, compression ${codec}, row_group_size ${rg})`);
}
// A part without _step contributes nothing.
await con.run(`copy (select i::double as _timestamp, i::double as loss from range(5) t(i)) to '${path.join(out, 'history_4.parquet')}' (format parquet)`);
// Media: image and audio structs, a caption that is sometimes null, a float step.
await con.run(`copy (select
    (i % 4)::double + 0.7 as _step,
    1700000000 + i as _timestamp,
    {'_type': 'image-file', 'path': 'media/images/img_' || (i % 2) || '.png', 'width': 8, 'height': 4,
     'caption': case when i = 3 then null else 'cap ' || i end} as "samples",
    {'path': 'media/audio/clip.wav', 'sampleRate': case when i = 0 then null else (16000 + i)::bigint end,
     'caption': 'say ' || i} as "speech",
    {'path': 'files/old/other.wav', 'sampleRate': 44100.9::double} as "moved",
    {'path': '../escape.wav', 'sampleRate': 8000} as "unsafe",
    {'path': 'media/images/x.png', 'size': 3} as "not_media"
  from range(4) t(i)) to '${path.join(out, 'media_history.parquet')}' (format parquet)`);

// One negative count fails a whole conversion.
await con.run(`copy (select i::bigint as _step,
    {'packedBins': {'min': 0.0::double, 'size': 1.0::double, 'count': [1, case when i = 2 then -1 else 0 end]}} as "bad hist"
  from range(3) t(i)) to '${path.join(out, 'negative_count.parquet')}' (format parquet)`);

for (const name of [...parts.map((p) => p[0]), 'history_4.parquet', 'media_history.parquet']) {
  const file = path.join(out, name);
  fs.writeFileSync(file.replace(/\.parquet$/, '.json'), (await readingOf(con, file)) + '\n');
}
