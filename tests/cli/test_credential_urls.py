"""The API key goes only over https, or plain http to this machine: a
setting that points elsewhere is refused by name before any request, in
every command that would send the key. Each case names an address off this
machine, so velmora runs in a network namespace of its own where nothing
but loopback exists."""
import os
import socket
import subprocess
import tempfile

import pytest

import own_network
import velmora_proc
from waiting import wait_for

REMOTE = "http://10.255.0.3:8000"
KEY = "vk-0123456789abcdef"
WHY = "plain http is only allowed to a loopback host"


def run_isolated(args, env):
    def scenario():
        with tempfile.TemporaryDirectory() as home:
            run_dir = os.path.join(home, "run")
            os.makedirs(run_dir)
            full = [a.replace("{run_dir}", run_dir) for a in args]
            return velmora_proc.run(full, home=home, env={"VELMORA_API_KEY": KEY, **env}, timeout=60)
    return own_network.run(scenario)


def quoted(message):
    return 'Error: "%s"' % message


@pytest.mark.parametrize("setting,args,status,stream,expected", [
    # The host's base URL, in each command that sends the key there.
    ("VELMORA_HOST", ["get", "projects"], 1, "stderr", quoted("VELMORA_HOST cannot receive the API key: " + WHY)),
    ("VELMORA_HOST", ["reporter", "--run-dir", "{run_dir}", "--run-id", "0123abcd"], 1, "stderr",
     quoted("VELMORA_HOST cannot receive the API key: " + WHY)),
    ("VELMORA_HOST", ["login", "--key", KEY], 1, "stderr",
     "Could not verify key: The host cannot receive the API key: %s. Key not saved." % WHY),
    ("VELMORA_HOST", ["verify"], 1, "stdout",
     "[FAIL] Cannot reach server %s: The host cannot receive the API key: %s" % (REMOTE, WHY)),
    ("VELMORA_HOST", ["get", "incidents"], 1, "stderr",
     quoted("VELMORA_HOST cannot receive the API key: " + WHY)),
    # The read services, each by its own variable.
    ("VELMORA_METRICS_URL", ["get", "projects"], 1, "stderr",
     quoted("VELMORA_METRICS_URL cannot receive the API key: " + WHY)),
    ("VELMORA_ASSETS_URL", ["get", "projects"], 1, "stderr",
     quoted("VELMORA_ASSETS_URL cannot receive the API key: " + WHY)),
    ("VELMORA_METADATA_URL", ["get", "projects"], 1, "stderr",
     quoted("VELMORA_METADATA_URL cannot receive the API key: " + WHY)),
    # The Convex deployment, which receives the key in its query arguments.
    ("VELMORA_CONVEX_URL", ["get", "incidents"], 1, "stderr",
     quoted("VELMORA_CONVEX_URL cannot receive the API key: " + WHY)),
    ("VELMORA_CONVEX_URL", ["monitor", "watch", "--once"], 1, "stderr",
     quoted("VELMORA_CONVEX_URL cannot receive the API key: " + WHY)),
])
def test_setting_off_this_machine_over_plain_http_is_refused(setting, args, status, stream, expected):
    out = run_isolated(args, {setting: REMOTE})
    assert out.status == status, (out.stdout, out.stderr)
    assert expected in getattr(out, stream), (out.stdout, out.stderr)
    assert KEY not in out.stdout + out.stderr


def _offline_reporter_scenario():
    with tempfile.TemporaryDirectory() as home:
        run_dir = os.path.join(home, "run")
        os.makedirs(run_dir)
        env = {"VELMORA_API_KEY": KEY, "VELMORA_HOST": REMOTE, "VELMORA_MODE": "offline"}
        p = velmora_proc.spawn(["reporter", "--run-dir", run_dir, "--run-id", "0123abcd"], home, env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Refused settings end the reporter at once; a started one waits
            # for its run's socket.
            wait_for(lambda: os.path.exists(os.path.join(run_dir, "reporter.sock")) or p.poll() is not None,
                     timeout=30, what="the reporter to start or end")
            alive = p.poll() is None
        finally:
            p.terminate()
            out, err = p.communicate(timeout=60)
        return alive, out.decode() + err.decode()


def test_offline_reporter_sends_nothing_so_the_host_is_not_checked():
    # Offline, the key goes nowhere: a remote plain-http host must not stop
    # the run from being logged.
    alive, text = own_network.run(_offline_reporter_scenario)
    assert alive, text
    assert "cannot receive the API key" not in text


# A user and password written into a URL setting are shown nowhere: not on
# standard output or error, not in the reporter's debug.log, whether the
# service answers or cannot be reached. These services are on this machine.
# (The ClickHouse URL of `import wandb` is in tests/import_wandb.)
URL_USER = "urlusr"
URL_PASSWORD = "urlpw-5ecret"


@pytest.fixture(scope="module")
def url_services():
    from fake_convex import FakeConvex
    from fake_ingest import FakeIngest
    from fake_wandb import FakeWandb
    with FakeIngest() as ingest, FakeConvex() as convex, FakeWandb(key="k") as wandb:
        wandb.add_runs("E", "P", 1)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            dead = s.getsockname()[1]
        yield {"ingest": ingest.port, "convex": convex.port, "wandb": int(wandb.url.rsplit(":", 1)[1]), "dead": dead}


def _fill(text, ports):
    for name, port in ports.items():
        text = text.replace("{%s}" % name, "http://%s:%s@127.0.0.1:%d" % (URL_USER, URL_PASSWORD, port))
        text = text.replace("{%s_bare}" % name, "%s:%s@127.0.0.1:%d" % (URL_USER, URL_PASSWORD, port))
    return text


EXPORT = ["export", "wandb", "--entity", "E", "--project", "P", "--api-key", "k", "--output", "{home}/out"]

# (command, settings, exit status); {name} is a URL with a user and password
# to a live fake or, for {dead}, to a port nothing listens on.
URL_SETTING_CASES = [
    (["verify"], {"VELMORA_HOST": "{ingest}"}, 1),
    (["verify"], {"VELMORA_HOST": "{dead}"}, 1),
    (["verify"], {"VELMORA_HOST": "{ingest_bare}"}, 1),
    (["verify", "--host", "{ingest_bare}"], {}, 1),
    (["login", "--key", KEY], {"VELMORA_HOST": "{ingest}"}, 0),
    (["login", "--key", KEY], {"VELMORA_HOST": "{dead}"}, 1),
    (["login", "--key", KEY, "--host", "{dead_bare}"], {}, 1),
    (["logout", "--host", "{ingest_bare}"], {}, 0),
    (["get", "projects"], {"VELMORA_HOST": "{dead}"}, 1),
    (["get", "projects"], {"VELMORA_METADATA_URL": "{dead}"}, 1),
    (["get", "incidents"], {"VELMORA_HOST": "{ingest}"}, 1),
    (["get", "incidents"], {"VELMORA_HOST": "{dead}"}, 1),
    (["get", "incidents"], {"VELMORA_CONVEX_URL": "{dead}"}, 1),
    (["get", "incidents"], {"VELMORA_CONVEX_URL": "{convex}"}, 0),
    (["monitor", "watch", "--once"], {"VELMORA_HOST": "{convex}"}, 0),
    (["monitor", "watch", "--once"], {"VELMORA_CONVEX_URL": "{dead}"}, 1),
    (EXPORT + ["--base-url", "{wandb}"], {}, None),
    (EXPORT + ["--base-url", "{dead}"], {}, 1),
    (["import-job", "wandb", "--host", "{dead}", "--job-id", "j1"], {}, 1),
]


@pytest.mark.parametrize("args,settings,status", URL_SETTING_CASES,
                         ids=lambda v: "-".join(v) if isinstance(v, list) else None)
def test_a_password_in_a_url_setting_is_never_shown(url_services, args, settings, status):
    with tempfile.TemporaryDirectory() as home:
        env = {"VELMORA_API_KEY": KEY}
        env.update({k: _fill(v, url_services) for k, v in settings.items()})
        full = [_fill(a, url_services).replace("{home}", home) for a in args]
        out = velmora_proc.run(full, home=home, env=env, timeout=120)
    shown = out.stdout + out.stderr
    if status is not None:
        assert out.status == status, shown
    assert URL_PASSWORD not in shown, shown
    assert URL_USER not in shown, shown


def test_a_password_in_the_host_never_reaches_the_reporter_log(url_services):
    with tempfile.TemporaryDirectory() as home:
        run_dir = os.path.join(home, "run")
        os.makedirs(run_dir)
        env = {"VELMORA_API_KEY": KEY, "VELMORA_HOST": _fill("{ingest}", url_services)}
        p = velmora_proc.spawn(["reporter", "--run-dir", run_dir, "--run-id", "0123abcd"], home, env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: os.path.exists(os.path.join(run_dir, "reporter.sock")) or p.poll() is not None,
                     timeout=60, what="the reporter to start or end")
        finally:
            p.terminate()
            out, err = p.communicate(timeout=60)
        with open(os.path.join(run_dir, "logs", "debug.log"), errors="replace") as f:
            log = f.read()
    assert "Server: http://127.0.0.1:%d" % url_services["ingest"] in log, log
    shown = out.decode(errors="replace") + err.decode(errors="replace") + log
    assert URL_PASSWORD not in shown, shown
    assert URL_USER not in shown, shown
