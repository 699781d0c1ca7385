"""What the import job's end-to-end tests share: every service the worker
talks to as a fake (control plane, W&B, ClickHouse, ingest, Axiom, Sentry),
wired together, and a runner of `velmora import-job wandb` against them."""
import base64
import json
import os
import subprocess
import tempfile

import velmora_proc
from fake_axiom import FakeAxiom
from fake_clickhouse import FakeClickHouse
from fake_control_plane import FakeControlPlane
from fake_ingest import FakeIngest
from fake_sentry import FakeSentry
from fake_wandb import FakeWandb

EXECUTOR_KEY = "exec-key-5b1d9e"
WANDB_KEY = "wandb-key-c47e21"
CH_PASSWORD = "ch-pass-98aa0f"
AXIOM_TOKEN = "axiom-token-3f6c2b"
SENTRY_KEY = "sentrypub0a1b2c"
# The W&B key travels as Basic auth: look for that form too.
WANDB_BASIC = base64.b64encode(("api:" + WANDB_KEY).encode()).decode()
SECRETS = (EXECUTOR_KEY, WANDB_KEY, WANDB_BASIC, CH_PASSWORD, AXIOM_TOKEN)
ORACLE = os.path.join(velmora_proc.SOURCE_DIR, "tests", "oracle")


class Stack:
    """The six fakes of one test, and the worker's environment for them. The
    credentials are the module's unless a test names its own."""

    def __init__(self, clickhouse=None, executor_key=EXECUTOR_KEY, wandb_key=WANDB_KEY, ch_password=CH_PASSWORD,
                 axiom_token=AXIOM_TOKEN):
        self.executor_key, self.wandb_key, self.ch_password = executor_key, wandb_key, ch_password
        self.axiom_token = axiom_token
        self.cp = FakeControlPlane(key=executor_key)
        self.wandb = FakeWandb(key=wandb_key)
        # A real engine's database is the caller's; the fake is the stack's own.
        self.own_ch = clickhouse is None
        self.ch = clickhouse or FakeClickHouse(user="importer", password=ch_password, database="velmora_test")
        self.ingest = FakeIngest()
        self.ingest.clickhouse = self.ch
        self.axiom = FakeAxiom(token=axiom_token)
        self.sentry = FakeSentry(key=SENTRY_KEY, project="42")
        self.home = tempfile.TemporaryDirectory()

    def stop(self):
        for f in (self.cp, self.wandb, self.ingest, self.axiom, self.sentry):
            f.stop()
        if self.own_ch:
            self.ch.stop()
        self.home.cleanup()

    def add_job(self, job_id="job-1", **kw):
        kw.setdefault("wandb_base_url", self.wandb.url)
        kw.setdefault("ingest_base_url", self.ingest.url)
        kw.setdefault("wandb_api_key", self.wandb_key)
        self.cp.add_job(job_id, **kw)

    def env(self, **extra):
        env = {
            "VELMORA_IMPORT_EXECUTOR_API_KEY": self.executor_key,
            "WANDB_IMPORT_CLICKHOUSE_URL": self.ch.url,
            "WANDB_IMPORT_CLICKHOUSE_USER": "importer",
            "WANDB_IMPORT_CLICKHOUSE_PASSWORD": self.ch_password,
            "WANDB_IMPORT_CLICKHOUSE_DATABASE": self.ch.database,
            "AXIOM_TOKEN": self.axiom_token,
            "AXIOM_DATASET": "imports",
            "VELMORA_AXIOM_URL": self.axiom.url,
            "SENTRY_DSN": self.sentry.dsn,
            "ENVIRONMENT": "test-env",
        }
        env.update(extra)
        return env

    def args(self, job_id="job-1"):
        return ["import-job", "wandb", "--host", self.cp.url, "--job-id", job_id]

    def run(self, job_id="job-1", timeout=180, **env):
        return velmora_proc.run(self.args(job_id), home=self.home.name, env=self.env(**env), timeout=timeout)

    def spawn(self, job_id="job-1", **env):
        return velmora_proc.spawn(self.args(job_id), self.home.name, env=self.env(**env),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def tmp_leftovers(self):
        """Files the worker left in its temporary directory (TMPDIR is HOME)."""
        out = []
        for root, dirs, files in os.walk(self.home.name):
            out += [os.path.join(root, f) for f in files]
            out += [os.path.join(root, d) for d in dirs if d.startswith("velmora")]
        return out

    # -- what the services saw ------------------------------------------------
    def cp_actions(self, job_id="job-1"):
        return [r.endpoint for r in self.cp.requests if (r.json or {}).get("job_id", job_id) == job_id]

    def events(self):
        return [e for _, e in self.cp.events]

    def axiom_events(self):
        return self.axiom.events.get("imports", [])

    def run_statuses(self, external_id):
        return [r.json["status"] for r in self.cp.requests_to("update-run")
                if r.json and r.json.get("velmora_external_id") == external_id]

    def assert_secrets_kept(self, out=None):
        """Each secret only to its own service; none in output, events or envelopes."""
        texts = [] if out is None else [out.stdout, out.stderr]
        texts += [json_text(e) for e in self.axiom_events()]
        texts += [r["body"] or "" for r in self.sentry.requests]
        texts += [json_text(e) for e in self.events()]
        for secret in SECRETS:
            for t in texts:
                assert secret not in t, "a secret leaked into output, an event or an envelope"
        not_wandb = (WANDB_KEY, WANDB_BASIC, CH_PASSWORD, AXIOM_TOKEN)
        for r in self.cp.requests:
            assert EXECUTOR_KEY.encode() not in (r.body or b""), "the executor key went into a body"
            assert_absent(r.headers, r.body, not_wandb)
        for r in self.ingest.requests:
            assert_absent(r.headers, r.body, not_wandb)
        for r in self.wandb.requests:
            own = (WANDB_BASIC,) if r.server == "api" else ()
            assert_absent(r.headers, r.body, [x for x in SECRETS if x not in own])
        for r in self.ch.requests:
            assert_absent(r.headers, r.body, (EXECUTOR_KEY, WANDB_KEY, WANDB_BASIC, AXIOM_TOKEN))
        for r in self.axiom.requests:
            assert_absent(r["headers"], (r["body"] or "").encode(), (EXECUTOR_KEY, WANDB_KEY, WANDB_BASIC, CH_PASSWORD))
        for r in self.sentry.requests:
            assert_absent(r["headers"], r["body"].encode(), SECRETS)


def json_text(v):
    import json
    return json.dumps(v, ensure_ascii=False)


def _blob(headers, body):
    head = "\n".join("%s: %s" % (k, v) for k, v in headers)
    if isinstance(body, str):
        body = body.encode()
    return head.encode() + b"\n" + (body or b"")


def assert_absent(headers, body, secrets):
    blob = _blob(headers, body)
    for s in secrets:
        assert s.encode() not in blob, "a secret went to the wrong service"


def job_history(segments):
    """History segments written by DuckDB (tests/oracle/make_job_history.mjs),
    as bytes; `segments` is its spec list."""
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["node", os.path.join(ORACLE, "make_job_history.mjs"), d, json.dumps({"segments": segments})],
                       check=True, cwd=ORACLE, timeout=120)
        return [open(os.path.join(d, "seg_%d.parquet" % i), "rb").read() for i in range(len(segments))]


def points_of(segments):
    """The (metric, step, value, wall time ms) the segments hold."""
    out = []
    for seg in segments:
        for r in range(seg["rows"]):
            step = seg["start"] + r
            wall = round((1700000000 + step / 2.0) * 1000)
            out.append(("loss", step, step / 4.0, wall))
            out.append(("acc", step, 1 - step / 1000.0, wall))
    return out
