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


# A proxy named by the environment is never used for a host on this machine:
# plain http carries the key only because loopback stays here. The proxy
# records whatever reaches it, on an address of the test's own network.
PROXY_ADDRESS = "10.255.0.9"


class RecordingProxy:
    def __init__(self, address):
        import threading
        self._sock = socket.socket()
        self._sock.bind((address, 0))
        self._sock.listen(16)
        self.url = "http://%s:%d" % (address, self._sock.getsockname()[1])
        self._received = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    self._received.append(conn.recv(65536))
                    conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                except OSError:
                    pass

    def received(self):
        return b"".join(self._received)

    def close(self):
        self._sock.close()


def _through_proxy_scenario(variable, host, args):
    from fake_ingest import FakeIngest
    own_network.add_address(PROXY_ADDRESS)
    proxy = RecordingProxy(PROXY_ADDRESS)
    try:
        with FakeIngest() as ingest, tempfile.TemporaryDirectory() as home:
            env = {"VELMORA_API_KEY": KEY, "VELMORA_HOST": "http://%s:%d" % (host, ingest.port),
                   "NO_PROXY": "", "no_proxy": "", variable: proxy.url}
            # verify fails its check of the file when there is none
            os.makedirs(os.path.join(home, ".velmora"), mode=0o700)
            with open(os.path.join(home, ".velmora", "config.toml"), "w") as f:
                f.write("")
            os.chmod(os.path.join(home, ".velmora", "config.toml"), 0o600)
            out = velmora_proc.run(args, home=home, env=env, timeout=60)
            return out, [r.path for r in ingest.requests], proxy.received()
    finally:
        proxy.close()


@pytest.mark.parametrize("variable", ["http_proxy", "ALL_PROXY", "all_proxy"])
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
@pytest.mark.parametrize("args", [["verify"], ["login", "--key", KEY]], ids=lambda a: a[0])
def test_a_proxy_never_carries_a_request_to_this_machine(variable, host, args):
    out, served, seen_by_proxy = own_network.run(_through_proxy_scenario, variable, host, args)
    assert seen_by_proxy == b"", seen_by_proxy
    assert out.status == 0, (out.stdout, out.stderr)
    assert "/ingest/verify-key" in served


# curl's error text can quote the proxy URL whole: its password is shown
# nowhere, the debug log included.
def _bad_proxy_scenario(proxy):
    with tempfile.TemporaryDirectory() as home:
        args = [a.replace("{home}", home) for a in EXPORT] + ["--base-url", "https://10.255.0.3:8000"]
        env = {"ALL_PROXY": proxy, "VELMORA_LOG_FILTER": "debug"}
        return velmora_proc.run(args, home=home, env=env, timeout=120)


@pytest.mark.parametrize("proxy", ["socks9://pxuser:pxpass@10.255.0.9:1", "http://pxuser:pxpass@[bad:1"])
def test_a_proxy_password_in_curl_words_is_never_shown(proxy):
    out = own_network.run(_bad_proxy_scenario, proxy)
    shown = out.stdout + out.stderr
    assert out.status != 0, shown
    assert "10.255.0.3" in shown, shown
    assert "pxpass" not in shown and "pxuser" not in shown, shown


# A URL setting written without its scheme is named, with what it needs,
# before any request.
NOT_A_URL = "is not a URL: it needs http:// or https:// in front, as in http://127.0.0.1:8080"


@pytest.mark.parametrize("args,setting", [
    (["get", "projects"], "VELMORA_METRICS_URL"),
    (["get", "projects"], "VELMORA_ASSETS_URL"),
    (["get", "projects"], "VELMORA_METADATA_URL"),
    (["get", "incidents"], "VELMORA_CONVEX_URL"),
    (["import-job", "wandb", "--host", "127.0.0.1:{port}", "--job-id", "j1"], "--host"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_a_url_setting_without_a_scheme_is_named(args, setting):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        env = {"VELMORA_API_KEY": KEY}
        if setting.startswith("VELMORA_"):
            env[setting] = "127.0.0.1:%d" % port
        env["VELMORA_IMPORT_EXECUTOR_API_KEY"] = KEY
        out = velmora_proc.run([a.replace("{port}", str(port)) for a in args], env=env, timeout=60)
    assert out.status != 0, (out.stdout, out.stderr)
    assert "%s %s" % (setting, NOT_A_URL) in out.stdout + out.stderr, (out.stdout, out.stderr)
    assert "builder error" not in out.stdout + out.stderr
