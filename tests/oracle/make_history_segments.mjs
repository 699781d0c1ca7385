// Writes W&B-style history segments with DuckDB, for the export tests to
// serve from the fake W&B and compare byte for byte after the export:
//   node make_history_segments.mjs OUT_DIR COUNT ROWS
// writes OUT_DIR/seg_0.parquet ... (steps continue from one segment to the
// next; ZSTD-compressed like W&B's own).
import { DuckDBInstance } from '@duckdb/node-api';
import fs from 'node:fs';
import path from 'node:path';

const [out, count, rows] = [process.argv[2], Number(process.argv[3] ?? 3), Number(process.argv[4] ?? 100)];
fs.mkdirSync(out, { recursive: true });
const db = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await db.connect();
for (let i = 0; i < count; i++) {
  const file = path.join(out, `seg_${i}.parquet`);
  await con.run(`copy (select (${i * rows} + range)::bigint as _step, (range * 0.5)::double as loss,
      'r' || range::varchar as note from range(${rows})) to '${file}' (format parquet, compression zstd)`);
}
