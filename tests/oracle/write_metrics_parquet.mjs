// Writes a Parquet file of metric rows with DuckDB, as the metrics service
// would render a query: node write_metrics_parquet.mjs OUT_FILE [ROWS]
import { DuckDBInstance } from '@duckdb/node-api';

const out = process.argv[2];
const n = Number(process.argv[3] ?? 1000);
const db = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await db.connect();
await con.run(`copy (
  select 'run-' || (i % 3)::varchar as run_id,
         case when i % 2 = 0 then 'train/loss' else 'lr' end as metric,
         i::ubigint as step,
         (i * 0.25 - 7.5)::double as value,
         (1700000000000 + i * 1000)::bigint as wall_time_ms
  from range(${n}) t(i)
) to '${out.replace(/'/g, "''")}' (format parquet, compression zstd)`);
