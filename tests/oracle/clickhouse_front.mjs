// A real ClickHouse engine (chdb) behind the part of ClickHouse's HTTP
// interface that velmora speaks, for tests: loopback only.
//
//   node clickhouse_front.mjs --port-file F --user U --password P [--data DIR]
//
// Listens on 127.0.0.1 on a free port, writes the port to F (written whole,
// then renamed) and serves until SIGTERM or SIGINT, or until the parent that
// started it is gone. State lives in one chdb session in DIR (a fresh
// temporary folder when not given), so tables persist between requests.
//
// A request: the statement in the `query` parameter (followed by the body
// when the statement reads no input), `param_<name>` values bound by the
// engine's own parameter binding, every other URL parameter a setting for
// this statement alone, the credentials in X-ClickHouse-User and
// X-ClickHouse-Key. A statement that reads `input('S') FORMAT F` is run as
// the same statement reading `file(<body>, 'F', 'S')` from a private copy of
// the body, so that the engine's own parsers judge every byte sent.
//
// Faults that only a front can stage, for tests: POST /_front/script with
// {"kind": "insert" | "delete", "steps": [{"apply": bool, "delay": s,
// "hold": bool, "status": n}, ...]}: each of the next statements of that
// kind runs only when `apply` is not false, then waits `delay` seconds, then
// answers `status` (when given) instead of the engine's reply. With `hold`
// it never answers: the reply waits until the client's connection is gone
// (a client killed while the engine has applied its statement). GET
// /_front/seen counts the statements received by kind.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { Session } from "chdb";

function parseArgs(argv) {
    const out = { user: "default", password: "" };
    for (let i = 0; i < argv.length; i += 2) {
        const key = argv[i].replace(/^--/, "").replace(/-([a-z])/g, (_, c) => c.toUpperCase());
        out[key] = argv[i + 1];
    }
    if (!out.portFile) throw new Error("--port-file is required");
    return out;
}

const args = parseArgs(process.argv.slice(2));
const dataDir = args.data ?? fs.mkdtempSync(path.join(os.tmpdir(), "velmora-chdb-"));
const bodyDir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-chdb-body-"));
fs.chmodSync(bodyDir, 0o700);
const session = new Session(dataDir);
const scripts = { insert: [], delete: [] };
const seen = {};
let bodySeq = 0;

// URL parameters of the HTTP interface that are not settings.
const NOT_SETTINGS = new Set(["query", "database", "default_format", "user", "password", "query_id", "session_id"]);

// ClickHouse's HTTP status for an exception code, for the codes that matter
// to a client deciding whether to retry: bad input is final, the rest is a
// server error.
function statusOf(code) {
    if (code === 516 || code === 192 || code === 194) return 401;
    if (code === 60 || code === 81) return 404;
    if ([6, 25, 26, 27, 32, 33, 38, 41, 53, 62, 69, 72, 117, 407, 456, 457].includes(code)) return 400;
    return 500;
}

function sqlString(text) {
    return "'" + text.replace(/\\/g, "\\\\").replace(/'/g, "\\'") + "'";
}

class FrontError extends Error {
    constructor(status, message) {
        super(message);
        this.status = status;
    }
}

// The statement as the engine runs it, and the body file to remove after.
function rewriteInput(statement, body) {
    const input = /\binput\s*\(\s*'((?:[^'\\]|\\.)*)'\s*\)/.exec(statement);
    if (!input) {
        const text = body.length ? statement + "\n" + body.toString("utf8") : statement;
        return { sql: text, file: null };
    }
    const format = /\s+FORMAT\s+(\w+)\s*;?\s*$/i.exec(statement);
    if (!format) throw new FrontError(400, "Code: 62. DB::Exception: input() needs a FORMAT clause. (SYNTAX_ERROR)");
    const file = path.join(bodyDir, `body-${process.pid}-${++bodySeq}`);
    fs.writeFileSync(file, body, { mode: 0o600 });
    const source = `file(${sqlString(file)}, ${sqlString(format[1])}, '${input[1]}')`;
    const sql = statement.slice(0, format.index).replace(input[0], () => source);
    return { sql, file };
}

function kindOf(statement) {
    const s = statement.trimStart().toUpperCase();
    if (s.startsWith("INSERT")) return "insert";
    if (s.startsWith("ALTER") && /\bDELETE\b/.test(s)) return "delete";
    return "other";
}

function run(statement, params, settings, format) {
    const applied = [];
    try {
        for (const [name, value] of settings) {
            if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(name))
                throw new FrontError(400, `Code: 115. DB::Exception: Unknown setting '${name}'. (UNKNOWN_SETTING)`);
            session.query(`SET ${name} = ${sqlString(value)}`);
            applied.push(name);
        }
        return Object.keys(params).length ? session.queryBind(statement, params, format) : session.query(statement, format);
    } finally {
        for (const name of applied) session.query(`SET ${name} = DEFAULT`);
    }
}

function engineError(e) {
    if (e instanceof FrontError) return e;
    const message = String(e.message ?? e).replace(/^Query failed:\s*/, "");
    const code = /Code: (\d+)\./.exec(message);
    return new FrontError(statusOf(code ? Number(code[1]) : 0), message);
}

function authorised(req, url) {
    let user = req.headers["x-clickhouse-user"];
    let key = req.headers["x-clickhouse-key"];
    if (user === undefined && url.searchParams.has("user")) {
        user = url.searchParams.get("user");
        key = url.searchParams.get("password") ?? "";
    }
    return user === args.user && (key ?? "") === args.password;
}

const sleep = (s) => new Promise((r) => setTimeout(r, s * 1000));
const gone = (socket) => new Promise((r) => (socket.destroyed ? r() : socket.once("close", r)));

async function handle(req, body) {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/_front/script" && req.method === "POST") {
        const d = JSON.parse(body.toString("utf8") || "{}");
        scripts[d.kind] = (scripts[d.kind] ?? []).concat(d.steps ?? []);
        return [200, '{"ok": true}'];
    }
    if (url.pathname === "/_front/seen") return [200, JSON.stringify(seen)];
    if (url.pathname !== "/") return [404, "Code: 0. DB::Exception: no such handler"];
    if (!authorised(req, url))
        return [401, "Code: 516. DB::Exception: " + (req.headers["x-clickhouse-user"] ?? "default") +
            ": Authentication failed: password is incorrect, or there is no user with such name. (AUTHENTICATION_FAILED)"];
    const statement = url.searchParams.get("query") ?? "";
    const params = {};
    const settings = [];
    for (const [name, value] of url.searchParams) {
        if (name.startsWith("param_")) params[name.slice(6)] = value;
        else if (!NOT_SETTINGS.has(name)) settings.push([name, value]);
    }
    const kind = kindOf(statement);
    seen[kind] = (seen[kind] ?? 0) + 1;
    const step = (scripts[kind] ?? []).shift();
    let reply = "";
    if (!step || step.apply !== false) {
        const { sql, file } = rewriteInput(statement, body);
        try {
            reply = run(sql, params, settings, url.searchParams.get("default_format") ?? "TabSeparated") ?? "";
        } catch (e) {
            throw engineError(e);
        } finally {
            if (file) fs.rmSync(file, { force: true });
        }
    }
    if (step?.delay) await sleep(step.delay);
    if (step?.hold) await gone(req.socket);
    if (step?.status) return [step.status, `Code: 1002. DB::Exception: scripted reply ${step.status}`];
    return [200, reply];
}

const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
        let status, text;
        try {
            [status, text] = await handle(req, Buffer.concat(chunks));
        } catch (e) {
            const err = engineError(e);
            [status, text] = [err.status, err.message + "\n"];
        }
        if (res.destroyed) return;
        res.writeHead(status, { "Content-Type": "text/plain; charset=UTF-8", "Content-Length": Buffer.byteLength(text) });
        res.end(text);
    });
});

function stop() {
    server.close();
    session.cleanup?.();
    fs.rmSync(bodyDir, { recursive: true, force: true });
    if (!args.data) fs.rmSync(dataDir, { recursive: true, force: true });
    process.exit(0);
}

server.listen(0, "127.0.0.1", () => {
    const tmp = args.portFile + ".tmp";
    fs.writeFileSync(tmp, String(server.address().port));
    fs.renameSync(tmp, args.portFile);
});
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
const parent = process.ppid;
setInterval(() => {
    if (process.ppid !== parent) stop();
}, 500).unref();
