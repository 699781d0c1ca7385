// Writes, with DuckDB, the files whose pages are large by nature, each value
// a function of its row i that the reading test computes again:
//   texts.parquet   DuckDB's defaults (one page a column a row group): two
//                   row groups of 416-character texts, a 51 MB page each
//   long.parquet    one row group of 7,000,000 rows (56 MB pages)
//   dict.parquet    1,000,000 rows of 200,000 distinct 320-character texts
//                   in one row group: a 64.8 MB dictionary
//   dense.parquet   200 dense DOUBLE columns
// Every file has `_step` = i and `loss` = i / 4.
//   node make_page_guards.mjs DIR
import { DuckDBInstance } from '@duckdb/node-api';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node make_page_guards.mjs DIR');
  process.exit(2);
}
const db = await DuckDBInstance.create(':memory:', { threads: '2' });
const con = await db.connect();
const base = 'i::bigint as _step, (i / 4)::double as loss';
await con.run(`copy (select ${base}, repeat(lpad(i::varchar, 8, '0'), 52) as note from range(245760) t(i))
  to '${dir}/texts.parquet' (format parquet)`);
await con.run(`copy (select ${base} from range(7000000) t(i))
  to '${dir}/long.parquet' (format parquet, row_group_size 7000000)`);
await con.run(`copy (select ${base}, repeat(lpad((i % 200000)::varchar, 8, '0'), 40) as tag from range(1000000) t(i))
  to '${dir}/dict.parquet' (format parquet, row_group_size 1000000)`);
const dense = Array.from({ length: 200 }, (_, k) => `(i + ${k} / 8)::double as m${String(k).padStart(3, '0')}`);
await con.run(`copy (select ${base}, ${dense.join(', ')} from range(20000) t(i))
  to '${dir}/dense.parquet' (format parquet)`);
