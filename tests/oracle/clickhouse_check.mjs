// Talks to a ClickHouse HTTP endpoint with the official client and prints
// one JSON object of what it saw, so a test can check that our fake speaks
// the interface as real clients expect.
//   node clickhouse_check.mjs URL USER PASSWORD DATABASE INSERT_STATEMENT BATCH_ID
import { createClient, ClickHouseError } from '@clickhouse/client';
import { Readable } from 'node:stream';
import { createHash } from 'node:crypto';

const [url, username, password, database, insertStatement, batchId] = process.argv.slice(2);
const client = createClient({ url, username, password, compression: { request: false, response: false } });
const out = {};

async function text(stream) {
  let s = '';
  for await (const chunk of stream) s += chunk;
  return s;
}

function errorOf(e) {
  return e instanceof ClickHouseError ? { code: e.code, type: e.type, message: e.message } : { other: String(e) };
}

out.ping = (await client.ping()).success;

const count = `SELECT count() FROM \`${database}\`.\`datapoints_raw\` WHERE run_id = {run_id:String}`;
async function countRows(runId) {
  const rs = await client.query({ query: count, query_params: { run_id: runId }, format: 'JSONEachRow' });
  return (await rs.json())[0]['count()'];
}

const body = 'run-1\tloss\t1\t0.5\t1700000000.000\nrun-1\tacc\\tx\t2\tnan\t1700000001.250\n';
const ins = await client.exec({
  query: insertStatement,
  query_params: { org_id: 'org_1', batch_id: batchId, generation: 3 },
  values: Readable.from([body]),
});
await text(ins.stream);
out.count_after_insert = await countRows('run-1');

await client.command({
  query: `ALTER TABLE \`${database}\`.\`datapoints_raw\` DELETE WHERE run_id = {run_id:String} AND generation = {generation:UInt32} SETTINGS mutations_sync = 1`,
  query_params: { run_id: 'run-1', generation: 3 },
});
out.count_after_delete = await countRows('run-1');

const badBody = 'run-1\tloss\tnot-a-number\t0.5\t1700000000.000\n';
const badId = 'direct-tsv:datapoints_raw:' +
  createHash('sha256').update('direct-tsv\0datapoints_raw\0' + badBody).digest('hex');
try {
  await client.exec({
    query: insertStatement,
    query_params: { org_id: 'org_1', batch_id: badId, generation: 3 },
    values: Readable.from([badBody]),
  });
  out.bad_body = 'accepted';
} catch (e) {
  out.bad_body = errorOf(e);
}

const wrong = createClient({ url, username, password: password + 'x' });
try {
  await wrong.query({ query: 'SELECT 1', format: 'TabSeparated' });
  out.bad_password = 'accepted';
} catch (e) {
  out.bad_password = errorOf(e);
}
await wrong.close();

const select = await client.query({ query: 'SELECT 1', format: 'TabSeparated' });
out.select_one = await select.text();
await client.close();
console.log(JSON.stringify(out));
