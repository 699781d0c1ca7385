// Drives the official Convex client against a Convex backend (our fake) and
// reports what it sees as JSON lines on standard output:
//   node convex_client_check.mjs URL API_KEY
// It subscribes to both run functions and prints every update or error;
// on the line "http" from standard input it runs one-shot queries with the
// HTTP client (a listing and a missing function), prints them and exits.
import { ConvexClient, ConvexHttpClient } from "convex/browser";
import { anyApi } from "convex/server";
import WebSocket from "ws";
import readline from "node:readline";

const [url, apiKey] = process.argv.slice(2);
const say = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const client = new ConvexClient(url, { webSocketConstructor: WebSocket, logger: false });
client.onUpdate(anyApi.runs.listMineForAgent, { apiKey, limit: 500 },
  (value) => say({ fn: "list", value }),
  (err) => say({ fn: "list", error: err.message, data: err.data ?? null }));
client.onUpdate(anyApi.runs.getForAgent, { apiKey, externalId: "r1" },
  (value) => say({ fn: "get", value }),
  (err) => say({ fn: "get", error: err.message, data: err.data ?? null }));

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", async (line) => {
  if (line.trim() !== "http") return;
  const http = new ConvexHttpClient(url);
  try {
    const value = await http.query(anyApi.runs.listMineForAgent, { apiKey, limit: 500 });
    say({ http: "list", value });
  } catch (err) {
    say({ http: "list", error: err.message });
  }
  try {
    await http.query(anyApi.runs.getForAgent, { apiKey, externalId: "r1" });
    say({ http: "get", value: "unexpected" });
  } catch (err) {
    say({ http: "get", error: err.message, data: err.data ?? null });
  }
  await client.close();
  process.exit(0);
});
