"""login: verifies a key against the ingest service, then stores it under its
host in ~/.velmora/config.toml (mode 0600, replaced atomically)."""
import os
import pty
import select
import signal
import stat
import subprocess
import termios

import pytest

import velmora_proc


def config_path(home):
    return os.path.join(home, ".velmora", "config.toml")


def read_config(home):
    with open(config_path(home)) as f:
        return f.read()


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def login(home, server_host, *extra, **kw):
    return velmora_proc.run(["login", "--host", server_host, *extra], home=home, **kw)


def test_login_writes_the_layout_with_mode_0600(home, server):
    server.reply(200, {"ok": True, "orgName": "Acme", "orgId": "o1"})
    r = login(home, server.host, "--key", "K")
    assert r.status == 0, r.stderr
    assert r.stdout == ""
    assert r.stderr == (
        f"Verifying key against http://{server.host}...\n"
        f"Authenticated as org: Acme (host: {server.host})\n"
        f"Credentials saved to {config_path(home)}\n")
    assert read_config(home) == f'[hosts."{server.host}"]\napi_key = "K"\n'
    assert mode_of(config_path(home)) == 0o600
    [req] = server.requests
    assert req.method == "POST"
    assert req.path == "/ingest/verify-key"
    assert req.header("Authorization") == "Bearer K"
    assert req.header("Content-Type") == "application/json"
    assert req.body == b"{}"
    # No temporary file is left beside the config (the lock file stays).
    assert sorted(os.listdir(os.path.join(home, ".velmora"))) == ["config.toml", "config.toml.lock"]


def test_login_creates_its_folder_closed_to_others_whatever_the_umask(home, server):
    server.reply(200, {"ok": True, "orgName": "Acme", "orgId": "o1"})
    old = os.umask(0)
    try:
        r = login(home, server.host, "--key", "K")
    finally:
        os.umask(old)
    assert r.status == 0, r.stderr
    assert mode_of(os.path.join(home, ".velmora")) == 0o700


def test_login_with_scheme_and_slash_stores_the_host_key(home, server):
    server.reply(200, {"ok": True})
    r = login(home, f"http://{server.host}/", "--key", "  spaced key  ")
    assert r.status == 0, r.stderr
    assert f"Authenticated as org: Unknown (host: {server.host})\n" in r.stderr
    # --key is stored unchanged, blanks included.
    assert read_config(home) == f'[hosts."{server.host}"]\napi_key = "  spaced key  "\n'


# The scheme written is the scheme used: an https host on this machine is
# never sent the key over plain http (the plain-http server here cannot
# answer a TLS client, so nothing reaches it and nothing is stored).
@pytest.mark.parametrize("command", [["login", "--key", "K"], ["verify"]])
def test_an_https_host_is_never_reached_over_plain_http(home, server, command):
    server.reply(200, {"ok": True, "orgName": "Acme"})
    r = velmora_proc.run([command[0], "--host", f"https://{server.host}/", *command[1:]], home=home,
                         env={"VELMORA_API_KEY": "K"} if command[0] == "verify" else None)
    assert f"https://{server.host}" in r.stderr + r.stdout
    assert [q for q in server.requests if q.header("Authorization")] == []
    assert not os.path.exists(config_path(home))


def test_login_without_host_flag_uses_velmora_host(home, server):
    server.reply(200, {"ok": True, "orgName": "Acme"})
    r = velmora_proc.run(["login", "--key", "K"], home=home,
                         env={"VELMORA_HOST": f"http://{server.host}/"})
    assert r.status == 0, r.stderr
    assert r.stderr.startswith(f"Verifying key against http://{server.host}...\n")
    assert f"(host: http://{server.host})" in r.stderr
    assert read_config(home) == f'[hosts."{server.host}"]\napi_key = "K"\n'


def test_two_hosts_then_logout_of_one(home, server):
    server.reply(200, {"ok": True, "orgName": "Acme"})
    other = f"localhost:{server.port}"
    assert login(home, server.host, "--key", "k-one").status == 0
    assert login(home, other, "--key", "k-two").status == 0
    text = read_config(home)
    one = f'[hosts."{server.host}"]\napi_key = "k-one"\n'
    two = f'[hosts."{other}"]\napi_key = "k-two"\n'
    assert text in (one + "\n" + two, two + "\n" + one)
    # Logging in again replaces the key of that host only.
    assert login(home, server.host, "--key", "k-three").status == 0
    three = f'[hosts."{server.host}"]\napi_key = "k-three"\n'
    assert read_config(home) in (three + "\n" + two, two + "\n" + three)

    r = velmora_proc.run(["logout", "--host", server.host], home=home)
    assert r.status == 0, r.stderr
    assert read_config(home) == two
    r = velmora_proc.run(["logout", "--host", other], home=home)
    assert r.status == 0, r.stderr
    assert os.path.getsize(config_path(home)) == 0
    assert mode_of(config_path(home)) == 0o600


@pytest.mark.parametrize("typed, stored", [
    ("  pasted-key \r\n", "pasted-key"),
    ("\tkey-with-tab\n", "key-with-tab"),
    ("no-newline", "no-newline"),
    ("first\nsecond\n", "first"),
])
def test_prompted_key_is_trimmed(home, server, typed, stored):
    server.reply(200, {"ok": True, "orgName": "Acme"})
    r = velmora_proc.run(["login", "--host", server.host], home=home, input=typed)
    assert r.status == 0, r.stderr
    assert r.stderr.startswith("Paste your API key (from Settings in the web UI): Verifying key")
    assert server.requests[-1].header("Authorization") == f"Bearer {stored}"
    assert read_config(home) == f'[hosts."{server.host}"]\napi_key = "{stored}"\n'



# Every failure leaves no folder and no file behind, and exits 1 with its line.
@pytest.mark.parametrize("case", ["empty-prompt", "eof", "rejected-401", "ok-false", "ok-null",
                                  "ok-missing", "unreachable", "bad-utf8", "ok-a-string", "ok-quoting-the-key",
                                  "not-json"])
def test_login_failures_leave_nothing(home, server, closed_port, case):
    args, stdin, want = ["--key", "K"], None, None
    if case == "empty-prompt":
        args, stdin, want = [], "   \n", "No API key provided.\n"
    elif case == "eof":
        args, stdin, want = [], "", "No API key provided.\n"
    elif case == "rejected-401":
        server.reply(401, {"error": "nope"})
        want = "Could not verify key: API key was rejected by the server. Key not saved.\n"
    elif case in ("ok-false", "ok-null", "ok-missing"):
        body = {"ok-false": {"ok": False}, "ok-null": {"ok": None, "orgName": None},
                "ok-missing": {"orgName": "Acme"}}[case]
        server.reply(200, body)
        want = "Invalid API key. Key not saved.\n"
    elif case == "bad-utf8":
        args, stdin = [], b"\xff\xfe\n"
    elif case in ("ok-a-string", "ok-quoting-the-key", "not-json"):
        # A reply that does not decode says why, and a reason that quotes
        # the reply shows no key.
        args = ["--key", "vk_login_secret_0123"]
        body, reason = {
            "ok-a-string": ({"ok": "yes"}, 'invalid type: string "yes", expected a boolean'),
            "ok-quoting-the-key": ({"ok": "vk_login_secret_0123 is not a boolean"},
                                   'invalid type: string "<redacted> is not a boolean", expected a boolean'),
            "not-json": ("{\"ok\": tru", "parse error at line 1, column 11: syntax error while parsing value - "
                                          "invalid literal; last read: '\"ok\": tru'"),
        }[case]
        server.reply(200, body)
        want = ("Could not verify key: Invalid response: error decoding response body: %s. Key not saved.\n"
                % reason)
    host = server.host
    if case == "unreachable":
        host = f"localhost:{closed_port}"
        want = (f"Could not verify key: Cannot connect to http://{host} — check the URL and your "
                "network. Key not saved.\n")
    r = velmora_proc.run(["login", "--host", host, *args], home=home, input=stdin)
    assert r.status == 1
    if want is None:
        assert "Error: " in r.stderr
    else:
        assert r.stderr.endswith(want), r.stderr
    assert not os.path.exists(os.path.join(home, ".velmora"))


def test_login_keeps_other_hosts_and_reporter_and_drops_unknown_keys(home, server):
    os.makedirs(os.path.join(home, ".velmora"))
    with open(config_path(home), "w") as f:
        f.write('# my notes\ntop = 1\n[hosts.other]\napi_key = "ko"\nnote = "x"\n'
                '[reporter]\nmax_batch_rows = 0x10\nsnapshot_interval_secs = -1\nmode = "offline"\n')
    os.chmod(config_path(home), 0o644)
    server.reply(200, {"ok": True, "orgName": "Acme"})
    r = login(home, server.host, "--key", "K")
    assert r.status == 0, r.stderr
    text = read_config(home)
    mine = f'[hosts."{server.host}"]\napi_key = "K"\n'
    other = '[hosts.other]\napi_key = "ko"\n'
    reporter = '[reporter]\nmode = "offline"\nmax_batch_rows = 16\n'
    assert text in (mine + "\n" + other + "\n" + reporter, other + "\n" + mine + "\n" + reporter)
    assert mode_of(config_path(home)) == 0o600
    assert not os.path.exists(config_path(home) + ".bak")


def test_login_over_an_unreadable_file_keeps_a_backup(home, server):
    os.makedirs(os.path.join(home, ".velmora"))
    old = '[hosts.other]\napi_key = "precious"\n[hosts.other]\napi_key = "twice"\n'
    with open(config_path(home), "w") as f:
        f.write(old)
    server.reply(200, {"ok": True, "orgName": "Acme"})
    r = login(home, server.host, "--key", "K")
    assert r.status == 0, r.stderr
    backup = config_path(home) + ".bak"
    assert f"saved to {backup}" in r.stderr
    with open(backup) as f:
        assert f.read() == old
    assert mode_of(backup) == 0o600
    assert read_config(home) == f'[hosts."{server.host}"]\napi_key = "K"\n'


def test_login_writes_the_user_file_even_with_a_project_file(home, server):
    project = os.path.join(home, "project")
    os.makedirs(project)
    with open(os.path.join(project, "velmora.toml"), "w") as f:
        f.write("[reporter]\n")
    server.reply(200, {"ok": True, "orgName": "Acme"})
    r = velmora_proc.run(["login", "--host", server.host, "--key", "K"], home=home, cwd=project,
                         env={"VELMORA_API_KEY": "from-env"})
    assert r.status == 0, r.stderr
    assert server.requests[-1].header("Authorization") == "Bearer K"
    assert read_config(home) == f'[hosts."{server.host}"]\napi_key = "K"\n'
    with open(os.path.join(project, "velmora.toml")) as f:
        assert f.read() == "[reporter]\n"


def echo_on(tty):
    return bool(termios.tcgetattr(tty)[3] & termios.ECHO)


def login_on_a_terminal(home, host, **streams):
    """Starts login with a fresh terminal as standard input and returns once
    it has turned echo off for the prompt: (process, master, slave)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([velmora_proc.VELMORA_BIN, "login", "--host", host],
                            env=velmora_proc.clean_env(home), cwd=home, stdin=slave, **streams)
    for _ in range(500):
        if not echo_on(slave):
            break
        select.select([], [], [], 0.01)
    return proc, master, slave


def test_prompt_on_a_terminal_reads_without_echo(home, server):
    server.reply(200, {"ok": True, "orgName": "Acme"})
    proc, master, slave = login_on_a_terminal(home, server.host, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        os.write(master, b"  typed-secret  \n")
        out, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, err
        echoed = b""
        while select.select([master], [], [], 0.1)[0]:
            chunk = os.read(master, 4096)
            if not chunk:
                break
            echoed += chunk
        assert b"typed-secret" not in echoed
        assert echo_on(slave)  # settings restored
        assert read_config(home) == f'[hosts."{server.host}"]\napi_key = "typed-secret"\n'
    finally:
        os.close(master)
        os.close(slave)


def test_ctrl_c_at_the_prompt_restores_echo(home):
    proc, master, slave = login_on_a_terminal(home, "localhost:9", stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL)
    try:
        assert not echo_on(slave)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == -signal.SIGINT
        assert echo_on(slave)
        assert not os.path.exists(os.path.join(home, ".velmora"))
    finally:
        os.close(master)
        os.close(slave)


@pytest.mark.parametrize("content, reply, status, want", [
    # Verification fails: the existing file keeps its bytes and its mode.
    (b'[hosts.other]\napi_key = "ko"\n', 401, 1,
     "Could not verify key: API key was rejected by the server. Key not saved.\n"),
    # The existing file is not text: an error, and the file is left alone.
    (b'[hosts.other]\napi_key = "\xff"\n', 200, 1, None),
], ids=["rejected", "not-text"])
def test_failed_login_leaves_an_existing_file_untouched(home, server, content, reply, status, want):
    os.makedirs(os.path.join(home, ".velmora"))
    with open(config_path(home), "wb") as f:
        f.write(content)
    os.chmod(config_path(home), 0o640)
    server.reply(reply, {"ok": True})
    r = login(home, server.host, "--key", "K")
    assert r.status == status
    if want:
        assert r.stderr.endswith(want)
    else:
        assert r.stderr.startswith(f"Verifying key against http://{server.host}...\nError: ")
        assert "config.toml" in r.stderr
    with open(config_path(home), "rb") as f:
        assert f.read() == content
    assert mode_of(config_path(home)) == 0o640
    names = sorted(os.listdir(os.path.join(home, ".velmora")))
    assert [n for n in names if n != "config.toml.lock"] == ["config.toml"]
