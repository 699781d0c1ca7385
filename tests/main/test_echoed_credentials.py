"""A service that quotes a request hands the credentials back, each of them
raw, percent-encoded (upper- and lower-case hex), in base64 and
JSON-escaped: for every command that reads a credential, from each place it
can be read (an option, the environment, the configuration file or
.netrc), no form of any reaches standard output or error, a file the
command wrote (a log among them), Axiom, Sentry or a control-plane body.
The failure is still reported, with the credentials' places marked."""
import base64
import json
import os
import pathlib
import sys
import urllib.parse

import pytest

import velmora_proc
from credential_forms import echo_text, leaks
from fake_clickhouse import FakeClickHouse
from fake_convex import LIST, FakeConvex
from fake_ingest import FakeIngest
from fake_read_api import FakeReadApi
from fake_wandb import FakeWandb
from waiting import wait_for

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for folder in ("import_job", "import_wandb", "reporter", "sync"):
    sys.path.insert(0, os.path.join(TESTS, folder))

from import_job_stack import SENTRY_KEY, Stack  # noqa: E402
from online_run import start  # noqa: E402
from run_dir_fixtures import dead_run_dir, init, m  # noqa: E402
from test_import_job import run_node  # noqa: E402
from test_import_wandb import RUNS, make_export  # noqa: E402

# Each holds "+", "/" and "=", so that every form differs from the others.
PLATFORM_KEY = "vk+live/4f2c9e=Q7"
CF_ID = "cf-client-id"
CF_SECRET = "cf+secret/81b0aa=Zz"
WANDB_KEY = "wandb+key/c47e21=Zq"
WANDB_BASIC = base64.b64encode(("api:" + WANDB_KEY).encode()).decode()
CH_PASSWORD = "ch+pass/98aa0f=Pw"
EXECUTOR_KEY = "exec+key/5b1d9e=Xy"
AXIOM_TOKEN = "axiom+tok/3f6c2b=Ax"
PLATFORM = (PLATFORM_KEY, CF_SECRET)
CF_ENV = {"CF_ACCESS_CLIENT_ID": CF_ID, "CF_ACCESS_CLIENT_SECRET": CF_SECRET}


class Outcome:
    """What one command left where a credential must not go."""

    def __init__(self, secrets, shown=True):
        self.secrets = secrets
        # Whether the command shows the service's text at all (`verify` and
        # `login` only say how the request ended).
        self.shown = shown
        self.texts = {}

    def add(self, where, text):
        self.texts[where] = text

    def add_files(self, root, skip=()):
        for d, _, names in os.walk(root):
            for n in names:
                path = os.path.join(d, n)
                if path in skip or os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    self.texts[os.path.relpath(path, root)] = f.read()


def platform_key(home, source, host_key):
    """The environment that gives the platform key by `source` ("flag" is
    the caller's); the configuration file written for "config", whose path
    is returned so that it is not searched for the key it holds."""
    if source == "env":
        return {"VELMORA_API_KEY": PLATFORM_KEY}, None
    path = os.path.join(home, ".velmora", "config.toml")
    if source == "config":
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write('[hosts."%s"]\napi_key = "%s"\n' % (host_key, PLATFORM_KEY))
    return {}, path


def finished(out, outcome, home, skip=()):
    outcome.add("stdout", out.stdout)
    outcome.add("stderr", out.stderr)
    outcome.add_files(home, skip)
    return outcome


# -- the commands ------------------------------------------------------------

def get_runs(tmp, source, args=("get", "runs"), route=("GET", "/v1/metadata/runs")):
    with FakeReadApi() as fake:
        fake.route(*route, {"status": 400, "body": echo_text(PLATFORM)})
        env, config = platform_key(tmp, source, "127.0.0.1:1")
        env.update(CF_ENV, VELMORA_HOST="127.0.0.1:1", VELMORA_METADATA_URL=fake.url + "/meta",
                   VELMORA_ASSETS_URL=fake.url + "/assets", VELMORA_METRICS_URL=fake.url + "/metrics")
        out = velmora_proc.run(list(args), home=tmp, env=env)
    return finished(out, Outcome(PLATFORM), tmp, {config})


def export_velmora(tmp, source):
    return get_runs(tmp, source, ("export", "velmora", "r1", "-o", "-"), ("POST", "/v1/metrics/query"))


def sync(tmp, source):
    rd = dead_run_dir(pathlib.Path(tmp), [init(["loss"]), m(1, 1000.0, [0.5])])
    with FakeIngest() as fake:
        fake.script("/ingest/init", {"status": 400, "body": echo_text(PLATFORM)})
        env, config = platform_key(tmp, source, fake.url[len("http://"):])
        env.update(CF_ENV, VELMORA_HOST=fake.url)
        out = velmora_proc.run(["sync", rd.path], home=tmp, env=env)
    return finished(out, Outcome(PLATFORM), tmp, {config})


def reporter(tmp, source):
    with FakeIngest() as fake:
        fake.script("/ingest/init", *([{"status": 500, "body": echo_text(PLATFORM)}] * 50))
        env, config = platform_key(tmp, source, fake.url[len("http://"):])
        env.update(CF_ENV)
        if source != "env":
            env["VELMORA_API_KEY"] = None
        sim = start(tmp, fake, extra_env=env)
        errors_log = os.path.join(sim.run_dir, "logs", "errors.log")
        try:
            sim.init(project="p", name="n")
            wait_for(lambda: os.path.exists(errors_log) and "init failed:" in open(errors_log).read(),
                     what="the init failure in errors.log")
        finally:
            sim.kill()
            sim.wait(timeout=30)
    outcome = Outcome(PLATFORM)
    outcome.add("reporter stderr", sim.stderr)
    outcome.add_files(tmp, {config})
    return outcome


def import_wandb(tmp, source, direct=False):
    root = make_export(os.path.join(tmp, "export"), RUNS[:1])
    secrets = PLATFORM + ((CH_PASSWORD,) if direct else ())
    with FakeIngest() as fake, FakeClickHouse(user="importer", password=CH_PASSWORD) as ch:
        if direct:
            ch.script("*", *([{"status": 500, "body": echo_text(secrets)}] * 8))
        else:
            fake.script("/ingest/verify-key", {"status": 400, "body": echo_text(secrets)})
        env, config = platform_key(tmp, source, fake.url[len("http://"):])
        env.update(CF_ENV, VELMORA_HOST=fake.url, CLICKHOUSE_URL=ch.url, CLICKHOUSE_USER="importer",
                   CLICKHOUSE_PASSWORD=CH_PASSWORD, CLICKHOUSE_DATABASE=ch.database)
        args = ["import", "wandb", root] + (["--api-key", PLATFORM_KEY] if source == "flag" else [])
        out = velmora_proc.run(args + (["--direct"] if direct else []), home=tmp, env=env, timeout=120)
    return finished(out, Outcome(secrets), tmp, {config})


def import_wandb_direct(tmp, source):
    return import_wandb(tmp, source, direct=True)


def convex(tmp, source, args=("monitor", "watch", "--once")):
    with FakeConvex() as fake:
        fake.fail_query(LIST, "ArgumentValidationError: " + echo_text((PLATFORM_KEY,)))
        host = "127.0.0.1:%d" % fake.port
        env, config = platform_key(tmp, source, host)
        env.update(VELMORA_HOST=host)
        out = velmora_proc.run(list(args), home=tmp, env=env)
    return finished(out, Outcome((PLATFORM_KEY,)), tmp, {config})


def get_incidents(tmp, source):
    return convex(tmp, source, ("get", "incidents"))


def verify(tmp, source, args=("verify",)):
    with FakeIngest() as fake:
        fake.script("/ingest/verify-key", {"status": 400, "body": echo_text(PLATFORM)})
        env, config = platform_key(tmp, source, fake.url[len("http://"):])
        env.update(CF_ENV, VELMORA_HOST=fake.url)
        args = list(args) + (["--key", PLATFORM_KEY, "--host", fake.url] if source == "flag" else [])
        out = velmora_proc.run(args, home=tmp, env=env)
    return finished(out, Outcome(PLATFORM, shown=False), tmp, {config})


def login(tmp, source):
    return verify(tmp, source, ("login",))


def export_wandb(tmp, source):
    secrets = (WANDB_KEY, WANDB_BASIC)
    netrc = os.path.join(tmp, ".netrc")
    with FakeWandb(key=WANDB_KEY) as fake:
        fake.add_runs("E", "P", 1)
        fake.script("graphql:Runs", {"status": 400, "body": echo_text(secrets)})
        args = ["export", "wandb", "--entity", "E", "--project", "P", "--base-url", fake.url]
        env = {}
        if source == "flag":
            args += ["--api-key", WANDB_KEY]
        elif source == "env":
            env["WANDB_API_KEY"] = WANDB_KEY
        else:
            with open(netrc, "w") as f:
                f.write("machine 127.0.0.1\n  login api\n  password %s\n" % WANDB_KEY)
        out = velmora_proc.run(args, home=tmp, env=env)
    return finished(out, Outcome(secrets), tmp, {netrc})


def import_job(tmp, echoing):
    """The worker with every credential it reads; one service echoes them
    all. The W&B key comes in the claim, the others from the environment."""
    secrets = (EXECUTOR_KEY, CF_SECRET, WANDB_KEY, WANDB_BASIC, CH_PASSWORD, AXIOM_TOKEN, SENTRY_KEY)
    echo = echo_text(secrets)
    stack = Stack(executor_key=EXECUTOR_KEY, wandb_key=WANDB_KEY, ch_password=CH_PASSWORD, axiom_token=AXIOM_TOKEN)
    try:
        stack.wandb.add_run("E", "P", run_node("r1", "finished"))
        if echoing == "control plane":
            stack.cp.script("upsert-runs", *([{"status": 500, "raw": echo}] * 8))
        elif echoing == "W&B":
            stack.wandb.script("graphql:Runs", *([{"status": 400, "body": echo}] * 8))
        else:
            stack.ch.script("*", *([{"status": 500, "body": echo}] * 8))
        stack.add_job("job-1", projects=["P"])
        out = stack.run("job-1", **CF_ENV)
        outcome = finished(out, Outcome(secrets), stack.home.name)
        for i, e in enumerate(stack.axiom_events()):
            outcome.add("axiom event %d" % i, json.dumps(e))
        for i, r in enumerate(stack.sentry.requests):
            outcome.add("sentry envelope %d" % i, r["body"] or "")
        for i, r in enumerate(stack.cp.requests):
            outcome.add("control-plane %s body %d" % (r.endpoint, i), r.body or b"")
        assert len(stack.cp.requests_to("fail")) == 1
        return outcome
    finally:
        stack.stop()


CASES = [
    (get_runs, "env"), (get_runs, "config"),
    (export_velmora, "env"), (export_velmora, "config"),
    (sync, "env"), (sync, "config"),
    (reporter, "env"), (reporter, "config"),
    (import_wandb, "flag"), (import_wandb, "env"), (import_wandb, "config"),
    (import_wandb_direct, "flag"),
    (convex, "env"), (convex, "config"), (get_incidents, "env"),
    (verify, "env"), (verify, "config"), (login, "flag"),
    (export_wandb, "flag"), (export_wandb, "env"), (export_wandb, "netrc"),
    (import_job, "control plane"), (import_job, "W&B"), (import_job, "ClickHouse"),
]


@pytest.mark.parametrize("command,source", CASES, ids=["%s-%s" % (c.__name__, s) for c, s in CASES])
def test_no_form_of_an_echoed_credential_leaves_the_process(tmp_path, command, source):
    outcome = command(str(tmp_path), source)
    assert leaks(outcome.texts, outcome.secrets) == []
    if outcome.shown:
        assert any("<redacted>" in (t if isinstance(t, str) else t.decode("utf-8", "replace"))
                   for t in outcome.texts.values()), outcome.texts


# -- the organisation a key check names -----------------------------------------

def key_check(tmp, command, reply):
    """`login`, `verify` or `import wandb` given the key on its command
    line, the key check answering `reply`."""
    with FakeIngest() as fake:
        fake.script("/ingest/verify-key", reply)
        env = {"VELMORA_HOST": fake.url}
        if command == "import wandb":
            args = ["import", "wandb", make_export(os.path.join(tmp, "export"), RUNS[:1]), "--api-key", PLATFORM_KEY]
        elif command == "login":
            args = ["login", "--key", PLATFORM_KEY, "--host", fake.url]
        else:
            args, env["VELMORA_API_KEY"] = ["verify"], PLATFORM_KEY
        out = velmora_proc.run(args, home=tmp, env=env, timeout=120)
        assert fake.requests_to("/ingest/verify-key"), "the key was never checked"
    return out


KEY_CHECKS = ["login", "verify", "import wandb"]
ORG_LINES = {"login": "Authenticated as org: %s (host: ", "verify": "(org: %s)\n",
             "import wandb": "Authenticated as org: %s\n"}


@pytest.mark.parametrize("command", KEY_CHECKS)
@pytest.mark.parametrize("org,shown", [(PLATFORM_KEY, "<redacted>"),
                                       ("Org " + PLATFORM_KEY + " Ltd", "Org <redacted> Ltd"),
                                       ("Org\n" + urllib.parse.quote(PLATFORM_KEY, safe=""), "Org\\n<redacted>")],
                         ids=["key", "inside", "encoded"])
def test_an_organisation_named_like_the_key_is_shown_without_it(tmp_path, command, org, shown):
    """The organisation a key check names is the service's text: one that
    holds the key is shown with the key taken out, as any other outside
    text; the name around it stays, its line feed shown, not obeyed."""
    tmp = str(tmp_path)
    out = key_check(tmp, command, {"status": 200, "body": {"ok": True, "orgName": org, "orgId": "o1"}})
    config = os.path.join(tmp, ".velmora", "config.toml")
    outcome = finished(out, Outcome((PLATFORM_KEY,)), tmp, {config})
    assert leaks(outcome.texts, outcome.secrets) == []
    assert ORG_LINES[command] % shown in out.stdout + out.stderr, (out.stdout, out.stderr)


# The key's base64, broken by tags that HTML reads as a line break: a quoted
# value holding ">" or "<", or a "<" in a name, is inside the tag.
SPLIT_TAGS = ["<br title='>'>", "<br title=\"a>b\">", "<br title='a<b'>", "<br a<b>", "</br>", "<wbr data-x=\"<\">"]


def split_by(tag):
    encoded = base64.b64encode(("Bearer " + PLATFORM_KEY).encode()).decode()
    return tag.join(encoded[i:i + 8] for i in range(0, len(encoded), 8))


def stretch_shown(text):
    """Whether `text`, with every tag of SPLIT_TAGS left out (as they are
    and as a quoted error escapes their quotes), holds the characters of the
    key's base64 that depend on the key alone."""
    for tag in SPLIT_TAGS:
        text = text.replace(tag, "").replace(tag.replace('"', '\\"'), "")
    first, end = (8 * 7 + 5) // 6, 8 * (7 + len(PLATFORM_KEY)) // 6
    return base64.b64encode(("Bearer " + PLATFORM_KEY).encode()).decode()[first:end] in text


@pytest.mark.parametrize("tag", SPLIT_TAGS)
def test_a_key_split_by_break_tags_in_a_key_check_error_is_redacted(tmp_path, tag):
    out = key_check(str(tmp_path), "import wandb", {"status": 400, "body": "bad key: " + split_by(tag)})
    assert out.status != 0
    assert "<redacted>" in out.stderr, out.stderr
    assert not stretch_shown(out.stdout + out.stderr), out.stderr


@pytest.mark.parametrize("tag", SPLIT_TAGS)
def test_a_key_split_by_break_tags_in_a_convex_error_is_redacted(tmp_path, tag):
    tmp = str(tmp_path)
    with FakeConvex() as fake:
        fake.fail_query(LIST, "ArgumentValidationError: " + split_by(tag))
        out = velmora_proc.run(["get", "incidents"], home=tmp,
                               env={"VELMORA_API_KEY": PLATFORM_KEY, "VELMORA_HOST": "127.0.0.1:%d" % fake.port})
    assert out.status != 0
    assert "<redacted>" in out.stderr, out.stderr
    assert not stretch_shown(out.stdout + out.stderr), out.stderr


# -- URLs a service names ------------------------------------------------------

def key_url_paths(base, key):
    """URLs under `base` whose path quotes `key`: as it is, and
    percent-encoded once and twice."""
    upper = urllib.parse.quote(key, safe="")
    return ["%s/files/%s/part-0.parquet" % (base, key), "%s/files/k/%s/part-1.parquet" % (base, upper),
            "%s/files/kk/%s/part-2.parquet" % (base, urllib.parse.quote(upper, safe=""))]


def test_a_wandb_url_quoting_the_key_in_its_path_is_outside_text(tmp_path):
    """W&B names the history's URLs; their paths quote the key (the fake
    answers 404 for each): the export's error, its log and its checkpoint
    show them without it."""
    tmp = str(tmp_path)
    with FakeWandb(key=WANDB_KEY) as fake:
        fake.add_run("E", "P", {"id": "node-a", "name": "a", "state": "finished", "historyLineCount": 3})
        fake.set_history_urls("E", "P", "a", key_url_paths(fake.url, WANDB_KEY))
        args = ["export", "wandb", "--entity", "E", "--project", "P", "--base-url", fake.url, "--execute",
                "--output", "out"]
        out = velmora_proc.run(args, home=tmp, env={"WANDB_API_KEY": WANDB_KEY, "VELMORA_LOG_FILTER": "debug"})
        asked = [r.path for r in fake.requests if r.path.startswith("/files/")]
    assert asked, "the history URLs were never asked for"
    outcome = finished(out, Outcome((WANDB_KEY, WANDB_BASIC)), tmp)
    assert leaks(outcome.texts, outcome.secrets) == []
    assert "/files/<redacted>/part-0.parquet" in out.stdout + out.stderr, (out.stdout, out.stderr)


def test_a_wandb_url_quoting_the_key_in_its_path_reaches_no_service(tmp_path):
    """The worker downloads the same history: Axiom, the control plane and
    its own output never see the key the URLs quote."""
    secrets = (EXECUTOR_KEY, WANDB_KEY, WANDB_BASIC, CH_PASSWORD, AXIOM_TOKEN)
    stack = Stack(executor_key=EXECUTOR_KEY, wandb_key=WANDB_KEY, ch_password=CH_PASSWORD, axiom_token=AXIOM_TOKEN)
    try:
        stack.wandb.add_run("E", "P", run_node("r1", "finished", history_lines=3))
        stack.wandb.set_history_urls("E", "P", "r1", key_url_paths(stack.wandb.url, WANDB_KEY))
        stack.add_job("job-1", projects=["P"])
        out = stack.run("job-1")
        asked = [r.path for r in stack.wandb.requests if r.path.startswith("/files/")]
        outcome = finished(out, Outcome(secrets), stack.home.name)
        for i, e in enumerate(stack.axiom_events()):
            outcome.add("axiom event %d" % i, json.dumps(e))
        for i, r in enumerate(stack.cp.requests):
            outcome.add("control-plane %s body %d" % (r.endpoint, i), r.body or b"")
    finally:
        stack.stop()
    assert asked, "the history URLs were never asked for"
    assert leaks(outcome.texts, outcome.secrets) == []
    assert any("/files/<redacted>/part-0.parquet" in (t if isinstance(t, str) else t.decode("utf-8", "replace"))
               for t in outcome.texts.values()), outcome.texts


@pytest.mark.parametrize("form", ["raw", "url"])
def test_a_convex_url_from_the_platform_is_outside_text(tmp_path, form):
    """The platform names its Convex deployment; a URL that quotes the key
    is named without it when the connection fails."""
    tmp = str(tmp_path)
    with FakeConvex() as fake:
        key = PLATFORM_KEY if form == "raw" else urllib.parse.quote(PLATFORM_KEY, safe="")
        fake.convex_url = "http://127.0.0.1:1/d/" + key
        out = velmora_proc.run(["monitor", "watch", "--once"], home=tmp,
                               env={"VELMORA_API_KEY": PLATFORM_KEY, "VELMORA_HOST": "127.0.0.1:%d" % fake.port})
    assert out.status != 0
    assert "Failed to connect to Convex at http://127.0.0.1:1/d/<redacted>" in out.stderr, out.stderr
    outcome = finished(out, Outcome((PLATFORM_KEY,)), tmp)
    assert leaks(outcome.texts, outcome.secrets) == []


# -- what velmora built is shown whole ------------------------------------------

def test_a_run_named_like_the_key_is_shown_whole_in_its_error(tmp_path):
    """The URL of the request is velmora's, made from the user's input: a
    run named like the key keeps its name in the error."""
    name = "team-run-alpha-42"
    out = velmora_proc.run(["get", "run", name], home=str(tmp_path),
                           env={"VELMORA_API_KEY": name, "VELMORA_HOST": "127.0.0.1:1",
                                "VELMORA_METADATA_URL": "http://127.0.0.1:1/meta",
                                "VELMORA_ASSETS_URL": "http://127.0.0.1:1/assets",
                                "VELMORA_METRICS_URL": "http://127.0.0.1:1/metrics"})
    assert out.status == 1
    assert "/runs/%s): connection refused" % name in out.stderr, out.stderr


# -- a long reply ----------------------------------------------------------------

def test_an_error_quotes_a_bounded_part_of_a_long_reply(tmp_path):
    """W&B answers the worker's query with 10 MB whose key straddles the
    64 KiB an error quotes: stderr, Axiom and the control plane's failure
    report each quote the first 64 KiB at most, cut before the key (no first
    part of it left), and say how much was left out."""
    cut = 64 * 1024
    body = "x" * (cut - 6) + WANDB_KEY + "y" * (10 * 1024 * 1024)
    note = "x" * 64 + "\u2026 (%s more bytes)" % format(len(body) - (cut - 6), ",")
    secrets = (EXECUTOR_KEY, WANDB_KEY, WANDB_BASIC, CH_PASSWORD, AXIOM_TOKEN)
    stack = Stack(executor_key=EXECUTOR_KEY, wandb_key=WANDB_KEY, ch_password=CH_PASSWORD, axiom_token=AXIOM_TOKEN)
    try:
        stack.wandb.add_run("E", "P", run_node("r1", "finished"))
        stack.wandb.script("graphql:Runs", *([{"status": 400, "body": body}] * 8))
        stack.add_job("job-1", projects=["P"])
        out = stack.run("job-1")
        axiom = [json.dumps(e, ensure_ascii=False) for e in stack.axiom_events()]
        failed = [json.dumps(json.loads(r.body), ensure_ascii=False) for r in stack.cp.requests_to("fail")]
    finally:
        stack.stop()
    assert len(failed) == 1
    channels = {"stderr": out.stderr, "axiom": "\n".join(axiom), "control plane": failed[0]}
    for where, text in channels.items():
        assert note in text, (where, text[-2000:])
        assert WANDB_KEY[:6] not in text, where
        assert "y" * 100 not in text, where
        assert len(text) < 20 * cut, (where, len(text))
    assert leaks(channels, secrets) == []
