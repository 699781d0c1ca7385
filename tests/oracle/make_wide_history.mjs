// Writes a wide, sparse W&B-style history with DuckDB: ROWS rows, one dense
// DOUBLE column `loss` and COLS DOUBLE columns of which exactly five hold a
// value in each row (every column one row in COLS / 5), ZSTD like W&B's own;
// `_step` BIGINT and `_timestamp` DOUBLE seconds.
//   node make_wide_history.mjs FILE ROWS COLS [REFERENCE]
// With REFERENCE, also writes DuckDB's own reading of FILE as one line per
// non-null metric cell, "metric<TAB>step<TAB>value<TAB>time", values and times
// as DuckDB prints a DOUBLE (its shortest round-trip text), in file order.
import { DuckDBInstance } from '@duckdb/node-api';

const [file, rows, cols, reference] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4]), process.argv[5]];
if (!file || !(rows > 0) || !(cols >= 5) || cols % 5 !== 0) {
  console.error('usage: node make_wide_history.mjs FILE ROWS COLS(multiple of 5) [REFERENCE]');
  process.exit(2);
}
const db = await DuckDBInstance.create(':memory:', { threads: '4' });
const con = await db.connect();

export const columnName = (k) => `layer_${String(k).padStart(4, '0')}/grad_norm`;
const period = cols / 5;
// Column k holds a value in the rows i with i = k (mod period): five columns
// per row, spread evenly over every column. Magnitudes from 1e-4 to 1e4.
const sparse = Array.from({ length: cols }, (_, k) =>
  `case when i % ${period} = ${k % period} then ((i % 9973 - 4986.5) * ${10 ** ((k % 9) - 8)})::double end as "${columnName(k)}"`);
await con.run(`copy (select i::bigint as _step, (1700000000 + i * 0.25)::double as _timestamp, (i * 0.25)::double as _runtime,
    cos(i * 0.0001)::double as loss, ${sparse.join(', ')}
  from range(${rows}) t(i)) to '${file}' (format parquet, compression zstd)`);

if (reference) {
  const names = ['loss', ...Array.from({ length: cols }, (_, k) => columnName(k))].map((c) => `"${c}"`).join(', ');
  await con.run(`copy (select metric, _step, value::varchar, _timestamp::varchar from
      (unpivot (select _step, _timestamp, ${names} from read_parquet('${file}')) on ${names} into name metric value value))
    to '${reference}' (format csv, delimiter '\t', header false, quote '')`);
}
