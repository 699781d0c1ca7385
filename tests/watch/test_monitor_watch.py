"""`velmora monitor watch` against the fake Convex backend."""
import json
import os
import signal
import ssl
import subprocess
import threading
import time

import pytest

from conftest import API_KEY, env_for
from fake_convex import LIST, GET, FakeConvex, run_record, convex_integer
from velmora_proc import run, spawn
from waiting import scaled, wait_for

JSON_NEEDS_ONCE = ("Error: \"`velmora monitor watch --format json` requires `--once`; "
                   "use `--format ndjson` for streaming.\"\n")


def now_ms():
    return int(time.time() * 1000)


def test_json_without_once_fails_before_any_request(fake, home):
    r = run(["monitor", "watch", "--format", "json"], home=home, env=env_for(fake))
    assert r.status == 1
    assert r.stderr == JSON_NEEDS_ONCE
    assert r.stdout == ""
    assert fake.http_requests == [] and fake.upgrades == 0


def test_once_prints_the_snapshot_in_each_format(fake, home):
    t = now_ms()
    fake.set_runs([
        run_record("old", updatedAt=t - 5000, currentStep=3),
        run_record("new", updatedAt=t - 1000, projectName=None),
        run_record("dead", updatedAt=None, startedAt=t - 3000,
                   stop={"kind": "exit", "at": t - 3000, "payload": {"code": 137}}),
    ])
    r = run(["monitor", "watch", "--once", "--format", "ndjson"], home=home, env=env_for(fake))
    assert r.status == 0, r.stderr
    recs = [json.loads(l) for l in r.stdout.splitlines()]
    assert [x["run_id"] for x in recs] == ["new", "dead", "old"]
    assert all(x["event"] == "snapshot" and x["type"] == "watch_event" for x in recs)
    assert all(len(x) == 15 for x in recs)
    dead = recs[1]
    assert list(dead) == ["type", "time", "event", "run_id", "project", "stop", "reporter_liveness",
                          "python_liveness", "last_data_at", "health", "attention", "current_step",
                          "updated_at", "warning_count", "message"]
    assert dead["health"] == "failed" and dead["attention"] == "high"
    assert dead["updated_at"] == t - 3000 and isinstance(dead["updated_at"], int)
    assert dead["stop"]["at"] == t - 3000 and isinstance(dead["stop"]["at"], int)
    assert dead["message"] == "current state: run stopped: exit/137"
    assert recs[0]["project"] is None
    assert recs[2]["current_step"] == 3 and '"current_step":3,' in r.stdout
    assert dead["time"].endswith("Z") and len(dead["time"]) == 20

    r = run(["monitor", "watch", "--once", "--format", "json"], home=home, env=env_for(fake))
    assert r.status == 0
    assert [x["run_id"] for x in json.loads(r.stdout)] == ["new", "dead", "old"]
    assert r.stdout.startswith("[\n  {\n    \"type\": \"watch_event\",\n")

    r = run(["monitor", "watch", "--once", "--status", "FAILED"], home=home, env=env_for(fake))
    assert r.status == 0
    (line,) = r.stdout.splitlines()
    assert line.split(" ", 1)[1] == ("snapshot dead stop=exit/137 reporter=fresh python=fresh health=failed "
                                     "step=0 warnings=0 current state: run stopped: exit/137")

    for fmt, empty in (("text", "No matching runs.\n"), ("json", "[]\n"), ("ndjson", "")):
        r = run(["monitor", "watch", "--once", "--format", fmt, "--project", "nothing"], home=home,
                env=env_for(fake))
        assert (r.status, r.stdout) == (0, empty)


def test_the_key_goes_only_to_client_config_and_the_arguments(fake, home):
    fake.set_runs([run_record("r1")])
    r = run(["monitor", "watch", "--once"], home=home, env=env_for(fake))
    assert r.status == 0, r.stderr
    (get,) = fake.http_requests
    assert get[0:2] == ("GET", "/v1/client-config")
    assert get[2]["Authorization"] == "Bearer " + API_KEY
    assert fake.queries(LIST) == [[{"apiKey": API_KEY, "limit": 500}]]
    assert API_KEY not in r.stdout + r.stderr


def test_one_run_subscribes_to_get_for_agent(fake, home):
    fake.set_runs([run_record("r1"), run_record("r2")])
    r = run(["monitor", "watch", "r2", "--once", "--format", "ndjson"], home=home, env=env_for(fake))
    assert r.status == 0, r.stderr
    assert [json.loads(l)["run_id"] for l in r.stdout.splitlines()] == ["r2"]
    assert fake.queries(GET) == [[{"apiKey": API_KEY, "externalId": "r2"}]]
    assert fake.queries(LIST) == []
    r = run(["monitor", "watch", "missing", "--once"], home=home, env=env_for(fake))
    assert (r.status, r.stdout) == (0, "No matching runs.\n")


def test_convex_url_from_the_environment_skips_client_config(fake, home):
    fake.set_runs([run_record("r1")])
    env = env_for(fake, VELMORA_CONVEX_URL=fake.url, VELMORA_API_KEY="k2")
    r = run(["monitor", "watch", "--once"], home=home, env=env)
    assert r.status == 0, r.stderr
    assert fake.http_requests == []
    r = run(["monitor", "watch", "--once"], home=home, env=env_for(fake, VELMORA_CONVEX_URL=""))
    assert r.status == 1
    assert r.stderr.startswith('Error: "Failed to connect to Convex at : ')


def test_connection_errors(fake, home):
    url = "http://127.0.0.1:%d/v1/client-config" % fake.port
    fake.client_config = {"status": 503}
    r = run(["monitor", "watch", "--once"], home=home, env=env_for(fake))
    assert (r.status, r.stderr) == (1, 'Error: "Failed to resolve Convex URL: Failed to resolve Convex URL from '
                                       '%s: 503 Service Unavailable"\n' % url)
    fake.client_config = {"body": {"convex_url": "  "}}
    r = run(["monitor", "watch", "--once"], home=home, env=env_for(fake))
    assert r.stderr == ('Error: "Failed to resolve Convex URL: Failed to resolve Convex URL from %s: '
                        'empty convex_url"\n' % url)
    # A reply that does not decode says why.
    fake.client_config = {"body": {"url": "x"}}
    r = run(["monitor", "watch", "--once"], home=home, env=env_for(fake))
    assert r.stderr == ('Error: "Failed to resolve Convex URL: error decoding response body for url (%s): '
                        'missing field `convex_url`"\n' % url)
    fake.client_config = {"body": {"convex_url": 7, "note": "x"}}
    r = run(["monitor", "watch", "--once"], home=home, env=env_for(fake))
    assert r.stderr == ('Error: "Failed to resolve Convex URL: error decoding response body for url (%s): '
                        'invalid type: integer `7`, expected a string"\n' % url)
    # A remote deployment without TLS would carry the key in the clear.
    fake.client_config = {"body": {"convex_url": "http://convex.example.com"}}
    r = run(["monitor", "watch", "--once"], home=home, env=env_for(fake))
    assert r.status == 1
    assert r.stderr.startswith('Error: "Failed to connect to Convex at http://convex.example.com: ')
    assert fake.upgrades == 0

    fake.client_config = {}
    fake.refuse_upgrades(1)
    t = time.time()
    r = run(["monitor", "watch"], home=home, env=env_for(fake))
    assert r.status == 1 and time.time() - t < 10
    assert r.stderr.startswith('Error: "Failed to connect to Convex at %s: ' % fake.url)
    assert "Reconnecting" not in r.stderr
    r = run(["monitor", "watch"], home=home, env={"VELMORA_HOST": "127.0.0.1:%d" % fake.port})
    assert r.stderr == ('Error: "No API key found for host \'127.0.0.1:%d\'. Set VELMORA_API_KEY or run '
                        '`velmora login`."\n' % fake.port)


def test_bad_results_end_the_command(fake, home):
    bad = run_record("r1")
    del bad["warnings"]
    fake.set_runs([bad])
    r = run(["monitor", "watch", "--once"], home=home, env=env_for(fake))
    assert (r.status, r.stderr) == (1, 'Error: "Failed to parse Convex response for runs:listMineForAgent: '
                                       'missing field `warnings`"\n')
    fake.fail_query(LIST, "ArgumentValidationError: apiKey " + API_KEY + " is not valid")
    r = run(["monitor", "watch", "--once"], home=home, env=env_for(fake))
    assert r.status == 1
    assert r.stderr == ('Error: "Convex query returned an error for runs:listMineForAgent: '
                        'ArgumentValidationError: apiKey <redacted> is not valid"\n')
    fake.fail_query(LIST, "not yours", data={"code": "FORBIDDEN"})
    r = run(["monitor", "watch", "--once"], home=home, env=env_for(fake))
    assert r.stderr == 'Error: "Convex query returned an application error for runs:listMineForAgent: not yours"\n'


def test_integer_encoded_numbers_read(fake, home):
    t = now_ms()
    fake.set_runs([run_record("r1", currentStep=convex_integer(7), updatedAt=convex_integer(t),
                              stop={"kind": "exit", "at": convex_integer(t), "payload": {"code": convex_integer(2)}})])
    r = run(["monitor", "watch", "--once", "--format", "ndjson"], home=home, env=env_for(fake))
    assert r.status == 0, r.stderr
    rec = json.loads(r.stdout)
    assert (rec["current_step"], rec["updated_at"], rec["health"]) == (7, t, "failed")
    assert rec["message"] == "current state: run stopped: exit/2"


def test_a_silent_backend_fails_the_start_after_the_limit(fake, home):
    fake.silent = True
    t = time.time()
    r = run(["monitor", "watch", "--once"], home=home, env=env_for(fake), timeout=60)
    assert r.status == 1
    assert 29 <= time.time() - t < 45
    assert r.stderr == ('Error: "Convex watch stream ended before the initial snapshot: '
                        'no result within 30s"\n')


def test_live_updates_in_updated_order(fake, live):
    t = now_ms()
    fake.set_runs([run_record("a", updatedAt=t - 9000), run_record("gone", updatedAt=t - 8000),
                   run_record("w", updatedAt=t - 7000)])
    w = live(["monitor", "watch", "--format", "ndjson"], env_for(fake))
    first = [json.loads(l) for l in w.lines(3)]
    assert [x["run_id"] for x in first] == ["w", "gone", "a"]
    assert w.no_output_for(1.5)
    t = now_ms()
    fake.set_runs([
        run_record("a", updatedAt=t - 300, stop={"kind": "exception", "at": t, "payload": None}),
        run_record("w", updatedAt=t - 200, warningCount=1,
                   warnings=[{"ts": t - 100, "message": "loss is nan", "level": "warning"}]),
        run_record("b", updatedAt=t - 400),
    ])
    got = [json.loads(l) for l in w.lines(4)]
    assert [(x["event"], x["run_id"]) for x in got] == [
        ("warning_added", "w"), ("failed", "a"), ("started", "b"), ("disappeared", "gone")]
    assert got[0]["message"] == "warning added: loss is nan"
    assert got[3]["message"] == "run disappeared from subscription"
    assert w.interrupt() == 0


def test_a_quiet_run_goes_stalled_by_the_clock(fake, live):
    t = now_ms()
    # The run must still be healthy when the watch starts, however long a
    # slow machine takes to start it: the stall is further off there.
    stalled_after = round(scaled(3))
    fake.set_runs([run_record("q", lastDataAt=t - 1000, updatedAt=t)])
    w = live(["monitor", "watch", "--format", "ndjson", "--stalled-after", str(stalled_after)], env_for(fake))
    assert json.loads(w.line())["health"] == "healthy"
    rec = json.loads(w.line(timeout=stalled_after + 3))
    stalled_at = now_ms()
    assert (rec["event"], rec["health"], rec["message"]) == ("stalled", "stalled", "run moved to stalled")
    due = t - 1000 + stalled_after * 1000
    assert due <= stalled_at <= due + scaled(2000)  # a tick a second, plus a slow machine
    assert len(fake.messages) == 2  # Connect and the one Add: nothing new was asked


def test_reconnects_with_growing_waits(fake, live):
    fake.set_runs([run_record("r1")])
    w = live(["monitor", "watch", "--format", "ndjson"], env_for(fake))
    w.line()
    fake.refuse_upgrades(2)
    fake.drop_connections()
    assert w.err_line() == "Watch stream disconnected. Reconnecting in 1s..."
    t = now_ms()
    fake.set_runs([run_record("r1"), run_record("r2", updatedAt=t)])  # while away
    refused = w.err_line()
    assert refused.startswith("Watch reconnect failed: Failed to connect to Convex at %s: " % fake.url)
    assert refused.endswith(". Reconnecting in 2s...")
    assert w.err_line().endswith(". Reconnecting in 4s...")
    got = json.loads(w.line(timeout=10))
    assert (got["event"], got["run_id"]) == ("started", "r2")
    fake.drop_connections()
    assert w.err_line() == "Watch stream disconnected. Reconnecting in 1s..."
    fake.wait_for(lambda: fake.connections() == 1)
    assert w.interrupt() == 0
    assert API_KEY not in w.stderr_so_far()


def test_an_error_result_ends_the_watch_without_reconnecting(fake, live):
    fake.set_runs([run_record("r1")])
    w = live(["monitor", "watch"], env_for(fake))
    w.line()
    fake.fail_query(LIST, "boom")
    assert w.wait() == 1
    assert w.stderr_so_far() == 'Error: "Convex query returned an error for runs:listMineForAgent: boom"\n'
    assert fake.upgrades == 1


def test_ctrl_c_during_a_reconnect_wait_ends_quietly(fake, live):
    fake.set_runs([])
    w = live(["monitor", "watch"], env_for(fake))
    fake.wait_for(lambda: len(fake.messages) >= 2)
    fake.refuse_upgrades(100)
    fake.drop_connections()
    assert "Reconnecting in 1s" in w.err_line()
    assert w.interrupt() == 0


def _tcp_buffer_max(name):
    with open("/proc/sys/net/ipv4/" + name) as f:
        return int(f.read().split()[2])


def test_a_blocked_printer_holds_back_the_reading_without_a_drop_or_a_reconnect(home):
    # The idle limit is short; the fake pings far more often, so that only a
    # limit counted while velmora is held back could end the connection.
    limit_s = scaled(1)
    padding = "n" * (256 << 10)
    # What velmora may have taken without printing it: both sockets' buffers
    # at their largest, the results queued and the ones in hand.
    bound = _tcp_buffer_max("tcp_rmem") + _tcp_buffer_max("tcp_wmem") + 8 * (len(padding) + (16 << 10))
    with FakeConvex(ping_interval=0.05) as fake:
        fake.set_runs([run_record("r0")])
        env = env_for(fake, VELMORA_TEST_TIME_LIMIT_MS=str(int(limit_s * 1000)))
        p = spawn(["monitor", "watch", "--format", "ndjson"], home, env=env, stdin=subprocess.DEVNULL,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = []
        reading_err = threading.Thread(target=lambda: err.append(p.stderr.read()), daemon=True)
        reading_err.start()
        stop = threading.Event()
        try:
            first = p.stdout.readline()
            assert first, "no snapshot; status %r" % p.wait(timeout=scaled(10))
            assert json.loads(first)["event"] == "snapshot"
            [conn] = fake.conns
            updates = []

            def flood():
                while not stop.is_set():
                    i = len(updates) + 1
                    # A long warning makes a long line: the pipe fills soon.
                    fake.update_run("r0", warningCount=i, notes=padding,
                                    warnings=[{"ts": 1, "message": "w%d " % i + "w" * 8192, "level": "warning"}])
                    updates.append(i)

            flooding = threading.Thread(target=flood, daemon=True)
            flooding.start()
            # Nobody reads standard output: the printer waits, then the
            # reading, and the fake's send waits on full socket buffers for
            # twice the idle limit.
            progress = [None, time.monotonic()]

            def held_back():
                now = time.monotonic()
                if conn.sent_bytes != progress[0]:
                    progress[:] = [conn.sent_bytes, now]
                return conn.sending and now - progress[1] >= 2 * limit_s

            wait_for(lambda: held_back() or conn.sent_bytes > bound or conn.closed or fake.upgrades > 1,
                     what="the fake's send held back")
            assert conn.sent_bytes <= bound, "velmora read on while nothing was printed"
            assert not conn.closed and fake.upgrades == 1, "the connection was dropped while held back"

            stop.set()
            events = []

            def drain():
                for line in iter(p.stdout.readline, b""):
                    events.append(json.loads(line))

            threading.Thread(target=drain, daemon=True).start()
            flooding.join(scaled(30))
            assert not flooding.is_alive()
            wait_for(lambda: len(events) >= len(updates), what="every change printed")
            assert [(e["event"], e["warning_count"]) for e in events] == [("warning_added", i) for i in updates]
            assert [e["message"].split(" ")[2] for e in events] == ["w%d" % i for i in updates]
            assert not conn.closed and fake.upgrades == 1
            p.send_signal(signal.SIGINT)
            assert p.wait(timeout=scaled(10)) == 0
        finally:
            stop.set()
            if p.poll() is None:
                p.kill()
                p.wait()
    reading_err.join(scaled(10))
    assert err == [b""]


def _certificate(folder, name):
    """A self-signed certificate for `name` and its key, as PEM files."""
    cert, key = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=DNS:" + name],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


@pytest.mark.parametrize("served_name, trusted", [
    ("localhost", True),            # the deployment's own name, from a trusted issuer
    ("other.example", True),        # a trusted certificate for another name
    ("localhost", False),           # the right name from an issuer nobody trusts
])
def test_a_tls_deployment_is_reached_only_with_a_trusted_certificate_for_its_name(home, served_name, trusted):
    cert, key = _certificate(home, served_name)
    stranger, _ = _certificate(home, "stranger.example")
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    with FakeConvex(tls=tls) as fake:
        fake.set_runs([run_record("over-tls")])
        env = env_for(fake, VELMORA_CONVEX_URL=fake.url, SSL_CERT_FILE=cert if trusted else stranger)
        r = run(["monitor", "watch", "--once"], home=home, env=env)
        if served_name == "localhost" and trusted:
            assert r.status == 0, r.stderr
            assert " snapshot over-tls " in r.stdout
        else:
            assert r.status == 1
            assert r.stderr.startswith('Error: "Failed to connect to Convex at %s: ' % fake.url), r.stderr
            assert "certificate verify failed" in r.stderr
            assert fake.upgrades == 0
