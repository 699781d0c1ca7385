// The official Sentry envelope code, as the other side of our envelopes:
//   node sentry_check.mjs parse < ENVELOPE   prints [header, [[item header, payload], ...]]
//   node sentry_check.mjs send DSN           sends one event envelope made by
//                                            serializeEnvelope to the DSN's
//                                            project, prints {status, event_id}
import {
  createEventEnvelope, getEnvelopeEndpointWithUrlEncodedAuth, makeDsn, parseEnvelope, serializeEnvelope,
} from '@sentry/core';

const [mode, arg] = process.argv.slice(2);

async function readStdin() {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  return new Uint8Array(Buffer.concat(chunks));
}

if (mode === 'parse') {
  const [header, items] = parseEnvelope(await readStdin());
  const plain = items.map(([h, p]) => [h, p instanceof Uint8Array ? Buffer.from(p).toString('utf8') : p]);
  console.log(JSON.stringify([header, plain]));
} else if (mode === 'send') {
  const dsn = makeDsn(arg);
  const event = {
    event_id: 'aaaaaaaabbbbccccddddeeeeeeeeeeee', level: 'error', release: '1.0.0', environment: 'oracle',
    message: 'caf\u00e9 \u2603 "q"\nnext line', tags: { source: 'oracle' }, timestamp: 1767322800.5,
  };
  const body = serializeEnvelope(createEventEnvelope(event, dsn, { sdk: { name: 'oracle', version: '1.0.0' } }));
  const res = await fetch(getEnvelopeEndpointWithUrlEncodedAuth(dsn), {
    method: 'POST', body, headers: { 'Content-Type': 'application/x-sentry-envelope' },
  });
  console.log(JSON.stringify({ status: res.status, event_id: event.event_id }));
} else {
  console.error('usage: sentry_check.mjs parse|send DSN');
  process.exit(2);
}
