"""verify: configuration, key and server check on standard output, with the
verdict as exit status."""
import os

import pytest

import velmora_proc


def write_user_config(home, text):
    os.makedirs(os.path.join(home, ".velmora"), exist_ok=True)
    path = os.path.join(home, ".velmora", "config.toml")
    with open(path, "w") as f:
        f.write(text)
    return path


KEY40 = "vk_live_0123456789abcdefghijklmnopqrstuv"


def test_configured_file_and_reachable_server(home, server):
    path = write_user_config(
        home, f'[hosts."{server.host}"]\napi_key = "{KEY40}"\n[reporter]\nmode = "Offline"\n')
    server.reply(200, {"ok": True, "orgName": "Acme"})
    r = velmora_proc.run(["verify"], home=home, env={"VELMORA_HOST": f"http://{server.host}/"})
    assert r.status == 0, r.stdout + r.stderr
    assert r.stderr == ""
    assert r.stdout == (
        f"[ok]  Config file: {path}\n"
        f"[ok]  Host: http://{server.host} (from VELMORA_HOST env var)\n"
        f"[ok]  API key: vk_live_012... (from config [hosts.\"{server.host}\"])\n"
        f"[ok]  Server: http://{server.host} (org: Acme)\n"
        "[ok]  Mode: offline (from config [reporter].mode)\n"
        "\n  Active env overrides:\n"
        f"    VELMORA_HOST=http://{server.host}/\n"
        "\nAll checks passed.\n")
    [req] = server.requests
    assert req.path == "/ingest/verify-key"
    assert req.header("Authorization") == f"Bearer {KEY40}"


def test_env_key_without_file_fails_on_the_file_line(home, server):
    server.reply(200, {"ok": True})
    r = velmora_proc.run(["verify"], home=home, env={
        "VELMORA_HOST": server.host, "VELMORA_API_KEY": KEY40, "VELMORA_MODE": "OFFLINE",
        "VELMORA_REPORTER_MAX_BATCH_ROWS": "7", "VELMORA_METRICS_URL": "http://m"})
    assert r.status == 1
    assert r.stdout == (
        "[FAIL] No config file found\n"
        f"[ok]  Host: {server.host} (from VELMORA_HOST env var)\n"
        "[ok]  API key: vk_live_012... (from VELMORA_API_KEY env var)\n"
        f"[ok]  Server: http://{server.host} (org: Unknown)\n"
        "[ok]  Mode: offline (from VELMORA_MODE env var)\n"
        "\n  Active env overrides:\n"
        f"    VELMORA_HOST={server.host}\n"
        "    VELMORA_API_KEY=vk_live_012...\n"  # masked, never the whole key
        "    VELMORA_MODE=OFFLINE\n"
        "    VELMORA_REPORTER_MAX_BATCH_ROWS=7\n"
        "\nSome checks failed.\n")
    assert KEY40 not in r.stdout


def test_unreachable_server(home, closed_port):
    host = f"localhost:{closed_port}"
    path = write_user_config(home, f'[hosts."{host}"]\napi_key = "short"\n')
    r = velmora_proc.run(["verify", "--host", f"http://{host}/"], home=home)
    assert r.status == 1
    assert r.stdout == (
        f"[ok]  Config file: {path}\n"
        f"[ok]  Host: {host} (from --host flag)\n"
        f"[ok]  API key: s... (from config [hosts.\"{host}\"])\n"
        f"[FAIL] Cannot reach server http://{host}: Cannot connect to http://{host} — check the URL "
        "and your network\n"
        "[ok]  Mode: online (from default)\n"
        "\nSome checks failed.\n")


def test_host_flag_reads_the_key_despite_schema_errors(home, server):
    # The reporter value is of the wrong type, so without --host the file
    # yields nothing, which its line says; --host reads just the host's key.
    path = write_user_config(
        home, f'[hosts."{server.host}"]\napi_key = "k-host"\n[reporter]\nmode = 1\n')
    server.reply(200, {"ok": True, "orgName": "Acme"})
    r = velmora_proc.run(["verify", "--host", server.host], home=home)
    assert r.status == 1, r.stdout
    assert r.stdout.splitlines()[:5] == [
        f"[FAIL] Config file {path} is ignored: reporter.mode: expected a string",
        f"[ok]  Host: {server.host} (from --host flag)",
        f"[ok]  API key: k-... (from config [hosts.\"{server.host}\"])",
        f"[ok]  Server: http://{server.host} (org: Acme)",
        "[ok]  Mode: online (from default)",
    ]
    assert r.stdout.endswith("[ok]  Mode: online (from default)\n\nSome checks failed.\n")

    r = velmora_proc.run(["verify"], home=home, env={"VELMORA_HOST": server.host})
    assert r.status == 1
    assert (f"[FAIL] No API key configured (run `velmora login --host {server.host}` or set "
            "VELMORA_API_KEY)\n[SKIP] Server connectivity (no API key)\n") in r.stdout


@pytest.mark.parametrize("status, body, line", [
    (200, {"ok": False, "orgName": "Acme"}, "[FAIL] API key rejected by server {url}"),
    (200, {"orgName": "Acme"}, "[FAIL] API key rejected by server {url}"),
    (403, {}, "[FAIL] Cannot reach server {url}: API key was rejected by the server"),
])
def test_rejected_key(home, server, status, body, line):
    write_user_config(home, f'[hosts."{server.host}"]\napi_key = "k"\n')
    server.reply(status, body)
    r = velmora_proc.run(["verify", "--host", server.host], home=home)
    assert r.status == 1
    assert line.format(url=f"http://{server.host}") + "\n" in r.stdout
    assert r.stdout.endswith("\nSome checks failed.\n")


def test_syntax_error_file_named_with_its_error_and_empty_host_override(home):
    path = write_user_config(home, "[hosts\n")
    r = velmora_proc.run(["verify"], home=home, env={"VELMORA_HOST": ""})
    assert r.status == 1
    assert r.stdout == (
        f"[FAIL] Config file {path} is ignored: TOML error at line 1: Error while parsing table header: "
        "expected ']', saw '\\n'\n"
        "[ok]  Host:  (from VELMORA_HOST env var)\n"
        "[FAIL] No API key configured (run `velmora login --host ` or set VELMORA_API_KEY)\n"
        "[SKIP] Server connectivity (no API key)\n"
        "[ok]  Mode: online (from default)\n"
        "\n  Active env overrides:\n"
        "    VELMORA_HOST=\n"
        "\nSome checks failed.\n")


# A file that does not parse, or does not fit the schema, is ignored whole:
# the file line says so with the reason, its host keys escaped as outside
# text and without the user and password of a host written as a URL.
HOSTILE_HOST = "https://user:s3cret@evil\x1b]52;c;ZXZpbA==\x07.test\u202e\u200b"
SHOWN_HOST = "https://evil\\x1b]52;c;ZXZpbA==\\x07.test\\u{202e}\\u{200b}"


def toml_basic(text):
    return '"' + "".join(c if 0x20 <= ord(c) < 0x7f and c not in '"\\' else "\\u%04x" % ord(c)
                         for c in text) + '"'


@pytest.mark.parametrize("text, reason", [
    (f"[hosts.{toml_basic(HOSTILE_HOST)}]\nkey = 1\n", f'hosts."{SHOWN_HOST}": missing api_key'),
    ("[reporter]\nmode = 1\n", "reporter.mode: expected a string"),
])
def test_a_file_that_is_ignored_fails_its_line_with_the_reason(home, text, reason):
    path = write_user_config(home, text)
    r = velmora_proc.run(["verify"], home=home, env={"VELMORA_HOST": "h.test"})
    assert r.status == 1
    assert r.stdout.splitlines()[0] == f"[FAIL] Config file {path} is ignored: {reason}"
    for raw in ("\x1b", "\x07", "\u202e", "\u200b", "s3cret", "user"):
        assert raw not in r.stdout, repr(raw)


@pytest.mark.parametrize("key, shown", [
    ("\u00e9" * 6 + "abc", "\u00e9\u00e9"),                # 15 bytes: the 5th byte falls inside an é
    ("abcdefghij\u00e9" + "xyzuvw" * 4, "abcdefghij"),   # 36 bytes: the 11th byte falls inside the é
])
def test_multibyte_key_is_cut_on_a_character_boundary(home, server, key, shown):
    server.reply(200, {"ok": True})
    r = velmora_proc.run(["verify", "--host", server.host], home=home, env={"VELMORA_API_KEY": key})
    assert f"[ok]  API key: {shown}... (from VELMORA_API_KEY env var)\n" in r.stdout
    assert f"    VELMORA_API_KEY={shown}...\n" in r.stdout


@pytest.mark.parametrize("key, shown", [
    ("k", "..."),
    ("abcde", "a..."),
    ("abcdefghijk", "abc..."),       # 11 characters: a third, not the whole key
    ("abcdefghijkl", "abcd..."),
    (KEY40, "vk_live_012..."),       # long keys: still at most 11
])
def test_short_keys_are_never_shown_whole(home, server, key, shown):
    server.reply(200, {"ok": True})
    r = velmora_proc.run(["verify", "--host", server.host], home=home, env={"VELMORA_API_KEY": key})
    assert f"[ok]  API key: {shown} (from VELMORA_API_KEY env var)\n" in r.stdout
    assert f"    VELMORA_API_KEY={shown}\n" in r.stdout
