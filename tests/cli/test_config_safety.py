"""The settings files against concurrent commands and other local users:
every login lands, no backup is overwritten, and a project file planted by
another user is not used."""
import http.server
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

import velmora_proc


def config_path(home):
    return os.path.join(home, ".velmora", "config.toml")


class SlowVerifyHandler(http.server.BaseHTTPRequestHandler):
    """Accepts every key after a short pause, so that concurrent logins are
    all in flight together; any path prefix serves as its own host."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        time.sleep(0.2)
        body = json.dumps({"ok": True, "orgName": "Acme"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def verify_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowVerifyHandler)
    server.request_queue_size = 64
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_twenty_concurrent_logins_keep_all_twenty_keys(home, verify_server):
    hosts = [f"{verify_server}/h{i}" for i in range(20)]
    procs = [velmora_proc.spawn(["login", "--host", h, "--key", f"key-{i}"], home,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for i, h in enumerate(hosts)]
    for p in procs:
        _, err = p.communicate(timeout=60)
        assert p.returncode == 0, err.decode()
    with open(config_path(home)) as f:
        text = f.read()
    for i, h in enumerate(hosts):
        assert f'[hosts."{h}"]\napi_key = "key-{i}"\n' in text
    # Logouts race the same way.
    procs = [velmora_proc.spawn(["logout", "--host", h], home, stderr=subprocess.PIPE) for h in hosts[:10]]
    for p in procs:
        p.communicate(timeout=60)
        assert p.returncode == 0
    with open(config_path(home)) as f:
        text = f.read()
    assert text.count("api_key") == 10
    for h in hosts[10:]:
        assert f'[hosts."{h}"]' in text


def test_two_logins_over_corrupt_files_keep_both_backups(home, verify_server):
    os.makedirs(os.path.join(home, ".velmora"))
    first = '[hosts.a]\napi_key = "only-copy-1"\n[hosts.a]\n'
    second = '[hosts.b]\napi_key = "only-copy-2"\n[hosts.b]\n'
    backups = []
    for corrupt in (first, second):
        with open(config_path(home), "w") as f:
            f.write(corrupt)
        r = velmora_proc.run(["login", "--host", verify_server, "--key", "K"], home=home)
        assert r.status == 0, r.stderr
        saved = r.stderr.split("its contents were saved to ")[1].split("\n")[0]
        backups.append(saved)
    assert backups[0] == config_path(home) + ".bak"
    assert backups[1].startswith(config_path(home) + ".bak.")
    for path, corrupt in zip(backups, (first, second)):
        with open(path) as f:
            assert f.read() == corrupt
        assert os.stat(path).st_mode & 0o777 == 0o600


def test_login_over_a_file_with_a_hostile_host_key_shows_it_escaped_without_its_password(home, verify_server):
    # The key is the file's text: a clipboard write, a bell, a reversal and
    # a zero-width space in it are shown, and the URL's user part is not.
    os.makedirs(os.path.join(home, ".velmora"))
    hostile = "https://user:s3cret@evil\\u001b]52;c;ZXZpbA==\\u0007.test\\u202e\\u200b"
    with open(config_path(home), "w") as f:
        f.write('[hosts."%s"]\nkey = "no api_key here"\n' % hostile)
    r = velmora_proc.run(["login", "--host", verify_server, "--key", "K"], home=home)
    assert r.status == 0, r.stderr
    shown = 'hosts."https://evil\\x1b]52;c;ZXZpbA==\\x07.test\\u{202e}\\u{200b}": missing api_key'
    assert "Existing config file %s could not be read (%s); its contents were saved to " % (
        config_path(home), shown) in r.stderr, r.stderr
    for raw in ("\x1b", "\x07", "\u202e", "\u200b", "s3cret", "user:"):
        assert raw not in r.stderr, repr(raw)


def test_project_file_of_another_user_is_ignored(home, verify_server, other_user):
    host = verify_server
    os.makedirs(os.path.join(home, ".velmora"))
    with open(config_path(home), "w") as f:
        f.write(f'[hosts."{host}"]\napi_key = "mine-0123456789abcdef"\n')
    shared = tempfile.mkdtemp(prefix="velmora-shared-")
    try:
        os.chmod(shared, 0o1777)  # a shared folder anyone may write into
        planted = os.path.join(shared, "velmora.toml")
        source = os.path.join(shared, "source.toml")
        with open(source, "w") as f:
            f.write(f'[hosts."{host}"]\napi_key = "theirs-0123456789abcdef"\n')
        os.chmod(source, 0o644)
        r = subprocess.run(["runuser", "-u", other_user, "--", "cp", source, planted], capture_output=True)
        assert r.returncode == 0, r.stderr.decode()
        assert os.stat(planted).st_uid == pwd.getpwnam(other_user).pw_uid
        r = velmora_proc.run(["verify"], home=home, cwd=shared, env={"VELMORA_HOST": host})
        assert f"velmora: warning: ignoring {planted} (owned by another user)\n" in r.stderr
        assert f"[ok]  Config file: {config_path(home)}\n" in r.stdout
        assert "[ok]  API key: mine-01... (from config" in r.stdout
        assert "theirs" not in r.stdout
    finally:
        shutil.rmtree(shared)


@pytest.mark.parametrize("special", ["fifo", "/dev/zero"])
def test_config_that_is_not_a_regular_file_reads_as_empty(home, special):
    path = special
    if special == "fifo":
        path = os.path.join(home, "config.fifo")
        os.mkfifo(path)
    # Neither hangs waiting for a writer nor reads without end.
    r = velmora_proc.run(["verify"], home=home, env={"VELMORA_CONFIG": path}, timeout=20)
    assert r.status == 1
    assert f"[ok]  Config file: {path}\n" in r.stdout
    assert "[FAIL] No API key configured" in r.stdout
