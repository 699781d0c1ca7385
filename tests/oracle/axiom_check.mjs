// Sends events through the official Axiom client to an ingest endpoint and
// prints one JSON object of what the client saw, so a test can check that
// our fake takes what real clients send (NDJSON, gzip; a JSON array) and
// answers as they expect.
//   node axiom_check.mjs URL TOKEN DATASET EVENTS_JSON
import { AxiomWithoutBatching, ContentType, ContentEncoding } from '@axiomhq/js';

const [url, token, dataset, eventsJson] = process.argv.slice(2);
const events = JSON.parse(eventsJson);
const errors = [];
const onError = (e) => errors.push(String(e && e.message ? e.message : e));

const out = {};
const axiom = new AxiomWithoutBatching({ token, url, onError });
// The client's own ingest: NDJSON, gzip when the runtime can compress.
out.ndjson = await axiom.ingest(dataset, events);
// The form the worker sends: one JSON array, not compressed.
out.array = await axiom.ingestRaw(dataset, JSON.stringify(events), ContentType.JSON, ContentEncoding.Identity);
// A wrong token must be refused.
const wrong = new AxiomWithoutBatching({ token: token + 'x', url, onError });
out.wrong_token = await wrong.ingest(dataset, events);
out.errors = errors;
console.log(JSON.stringify(out));
