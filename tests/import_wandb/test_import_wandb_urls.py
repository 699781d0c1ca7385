"""`import wandb` sends the API key and the ClickHouse password only over
https or plain http to this machine, and says which setting it refused
before any request carries either. The cases that name an address off
this machine run velmora and its fakes in a network namespace of their own.
A redirect to another origin never takes the ClickHouse user and password
along."""
import os
import socket

import pytest

import own_network
from fake_clickhouse import FakeClickHouse
from test_import_wandb import API_KEY, CH_PASSWORD, CHECKPOINT, Import

REMOTE = "http://10.255.0.5:8123"
WHY = "plain http is only allowed to a loopback host"


def _scenario(tmp, method, extra, env):
    imp = Import(tmp, method)
    try:
        out = imp.run(*extra, env=env)
        return (out, [q.path for q in imp.ingest.requests], len(imp.ch.requests),
                os.path.exists(os.path.join(imp.root, CHECKPOINT)))
    finally:
        imp.close()


@pytest.mark.parametrize("case,method,extra,env,message,ingest_seen", [
    ("CLICKHOUSE_URL", "direct", [], {"CLICKHOUSE_URL": REMOTE},
     "CLICKHOUSE_URL cannot receive the ClickHouse password: " + WHY, ["/ingest/verify-key"]),
    ("--host", "pipeline", ["--host", REMOTE], {}, "--host cannot receive the API key: " + WHY, []),
    ("VELMORA_HOST", "pipeline", [], {"VELMORA_HOST": REMOTE}, "VELMORA_HOST cannot receive the API key: " + WHY, []),
])
def test_remote_plain_http_is_refused_before_any_request(tmp_path, case, method, extra, env, message, ingest_seen):
    out, ingest_paths, ch_requests, checkpoint = own_network.run(_scenario, str(tmp_path), method, extra, env)
    assert out.status == 1
    assert out.stderr.strip().splitlines()[-1] == 'Error: "%s"' % message
    assert ingest_paths == ingest_seen and ch_requests == 0
    assert not checkpoint
    assert CH_PASSWORD not in out.stdout + out.stderr and API_KEY not in out.stdout + out.stderr


def test_clickhouse_credentials_do_not_follow_a_redirect_to_another_port(tmp_path):
    # CLICKHOUSE_URL answers the first statement with 307 to a server on
    # another port of this machine: that server must see neither the user
    # nor the password, so it refuses the statement.
    imp = Import(str(tmp_path), "direct")
    other = FakeClickHouse(user="importer", password=CH_PASSWORD, database="velmora_test")
    try:
        imp.ch.script("*", {"redirect": other.url})
        out = imp.run()
        redirected = list(other.requests)
    finally:
        other.stop()
        imp.close()
    assert redirected, out.stderr
    for req in redirected:
        names = {n.lower() for n, _ in req.headers}
        assert not names & {"x-clickhouse-user", "x-clickhouse-key", "authorization"}, req.headers
        assert not any(CH_PASSWORD in v for _, v in req.headers), req.headers
    assert out.status == 1
    assert "ClickHouse connectivity check failed: 403" in out.stderr, out.stderr
    assert CH_PASSWORD not in out.stdout + out.stderr


URL_USER = "urlusr"
URL_PASSWORD = "urlpw-5ecret"


def _with_user(url):
    return url.replace("http://", "http://%s:%s@" % (URL_USER, URL_PASSWORD), 1)


@pytest.mark.parametrize("method,settings,status", [
    ("direct", lambda imp, dead: {"VELMORA_HOST": _with_user(imp.ingest.url), "CLICKHOUSE_URL": _with_user(dead)}, 1),
    ("direct", lambda imp, dead: {"VELMORA_HOST": _with_user(imp.ingest.url),
                                  "CLICKHOUSE_URL": _with_user(imp.ch.url)}, None),
    ("pipeline", lambda imp, dead: {"VELMORA_HOST": _with_user(dead)}, 1),
])
def test_a_password_in_a_url_setting_is_never_shown(tmp_path, method, settings, status):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]
    imp = Import(str(tmp_path), method)
    try:
        out = imp.run(env=settings(imp, "http://127.0.0.1:%d" % closed_port))
    finally:
        imp.close()
    shown = out.stdout + out.stderr
    if status is not None:
        assert out.status == status, shown
    assert URL_PASSWORD not in shown and URL_USER not in shown, shown
