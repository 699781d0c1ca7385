// Writes W&B-style history segments for the import job's tests with DuckDB:
//   node make_job_history.mjs OUT_DIR SPEC_JSON
// SPEC_JSON: {"segments": [{"start": S, "rows": N, "media": [{"col", "row",
// "type": "image-file"|"audio-file", "path", "caption"}]}]}. Segment i is
// OUT_DIR/seg_i.parquet with _step = S + row, _timestamp = 1700000000 +
// _step / 2, loss = _step / 4, acc = 1 - _step / 1000, and one struct column
// per media "col" that holds the reference on its row and null elsewhere.
import { DuckDBInstance } from '@duckdb/node-api';
import fs from 'node:fs';
import path from 'node:path';

const [out, specText] = process.argv.slice(2);
const spec = JSON.parse(specText);
fs.mkdirSync(out, { recursive: true });
const db = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await db.connect();
const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

for (const [i, seg] of spec.segments.entries()) {
  const cols = new Map();
  for (const m of seg.media ?? []) {
    if (!cols.has(m.col)) cols.set(m.col, []);
    cols.get(m.col).push(m);
  }
  const media = [...cols.entries()].map(([col, refs]) => {
    const audio = refs[0].type === 'audio-file';
    const cases = refs.map((m) => {
      const extra = audio ? `'sampleRate': 8000` : `'width': 2, 'height': 3`;
      return `when ${m.row} then {'_type': ${q(m.type)}, 'path': ${q(m.path)}, 'caption': ${q(m.caption)}, ${extra}}`;
    });
    return `, case range ${cases.join(' ')} else null end as ${col}`;
  }).join('');
  const file = path.join(out, `seg_${i}.parquet`);
  await con.run(`copy (select (${seg.start} + range)::bigint as _step,
      (1700000000 + (${seg.start} + range) / 2.0)::double as _timestamp,
      ((${seg.start} + range) / 4.0)::double as loss,
      (1 - (${seg.start} + range) / 1000.0)::double as acc ${media}
      from range(${seg.rows})) to ${q(file)} (format parquet, compression zstd)`);
}
