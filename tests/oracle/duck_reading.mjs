// DuckDB's reading of a Parquet file as the tests compare against: the
// column types and every row as DuckDB's own JSON text (parsing it here
// would round 64-bit integers to doubles).

// DuckDB prints NaN and infinities as bare words; keep the JSON valid.
export function fixJson(text) {
  return text.replace(/(?<=[:\[,])(-?Infinity|NaN)(?=[,\]}])/g, '"$1"');
}

export async function rows(con, file) {
  const r = await con.runAndReadAll(`select to_json(t)::varchar from read_parquet('${file}') t`);
  return r.getRows().map((x) => fixJson(x[0]));
}

export async function types(con, file) {
  const r = await con.runAndReadAll(`select column_name, column_type from (describe select * from read_parquet('${file}'))`);
  return r.getRows().map((x) => [x[0], x[1]]);
}

export function reading(types, rows) {
  return `{"types":${JSON.stringify(types)},"rows":[${rows.join(',')}]}`;
}

// The reading of one file as one JSON text.
export async function readingOf(con, file) {
  return reading(await types(con, file), await rows(con, file));
}
