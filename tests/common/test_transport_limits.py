"""Replies that would hold velmora past its time bounds, or pass a part of a
file for the whole, from servers scripted byte for byte on loopback: a
reply held in memory ends at its client's total time-out, a streamed body
at the rate floor, a redirect is followed without reading its body, and a
short download is never taken as complete. One table per client, against
the real binary. Every time bound of a minute or of ten seconds is
shortened through VELMORA_TEST_TIME_LIMIT_MS; the time to fail is checked
as a bound (the limit plus a margin for a busy machine), not as a speed."""
import os
import tempfile
import time

import pytest

import velmora_proc
from fake_wandb import FakeWandb
from scripted_http import PiecewiseHttp
from waiting import scaled

LIMIT_S = 2
LIMITS = {"VELMORA_TEST_TIME_LIMIT_MS": str(LIMIT_S * 1000)}
# Past the limit, for a failure to show on a busy machine under the
# sanitizers; far below the minute a stuck run would take.
MARGIN_S = 12
JSON = b"Content-Type: application/json\r\n"


def head(status="200 OK", *lines):
    return ("HTTP/1.1 %s\r\n" % status).encode() + b"".join(l.encode() + b"\r\n" for l in lines) + b"\r\n"


def drip(first, byte=b" ", every=0.25):
    """`first`, then one byte every `every` seconds for as long as the
    client listens: never silent for the idle time-out, never done."""
    yield first
    while True:
        yield every
        yield byte


def chunks(first, every=0.25):
    """A chunked body, a small chunk every `every` seconds, without end."""
    yield first
    while True:
        yield every
        yield b"4\r\n    \r\n"


def endless(first):
    """`first`, then bytes as fast as the client takes them."""
    yield first
    while True:
        yield b"x" * 65536


def redirect_then(final):
    """The first path is a redirect with a body without end; the path it
    names gets `final`."""
    def reply(method, path):
        if path.endswith("/moved"):
            return [final]
        return endless(head("302 Found", "Location: %s/moved" % path, "Content-Type: text/plain"))
    return reply


def slow_hops(final, hops=6, pause=0.6):
    """Each path is a redirect that comes after `pause` seconds, `hops`
    times, each well within the limit and all of them past it; the last
    path gets `final`."""
    def reply(method, path):
        if path.count("/moved") < hops:
            return [pause, head("302 Found", "Location: %s/moved" % path, "Content-Length: 0")]
        return [final]
    return reply


def trailers(lines, line=b"X-Trailer: " + b"t" * 1000 + b"\r\n"):
    """A whole chunked body, then `lines` trailer lines of about 1 KiB."""
    yield head("200 OK", "Transfer-Encoding: chunked", "Content-Type: application/json")
    yield b"%x\r\n%s\r\n0\r\n" % (len(PROJECTS), PROJECTS)
    for _ in range(lines):
        yield line
    yield b"\r\n"


def steady(piece_bytes, pieces, every):
    """A close-delimited 200 whose body flows at `piece_bytes` per `every`
    seconds, above the floor, for longer than the limit."""
    yield head("200 OK", "Content-Type: text/csv")
    for _ in range(pieces):
        yield b"s" * piece_bytes
        yield every


def get_projects(url, home):
    return ["get", "projects"], {"VELMORA_API_KEY": "k-1", "VELMORA_METADATA_URL": url}


def export_csv(url, home):
    return (["export", "velmora", "r1", "--format", "csv", "-o", "out.csv"],
            {"VELMORA_API_KEY": "k-1", "VELMORA_METRICS_URL": url})


PROJECTS = b'{"data":[]}'
CSV = b"step,value\n" + b"1,2\n" * 247  # 999 bytes

# (name, command, reply, status, words on standard error, whether the
# export's file is written, at most how long past the limit it may take)
READ_API = [
    # Held in memory: the total time-out, whatever keeps the idle one away.
    ("projects-byte-drip", get_projects, lambda m, p: drip(head("200 OK", "Content-Length: 100000") + b'{"data":['),
     1, "timed out after 2 s", False),
    ("projects-chunk-drip", get_projects,
     lambda m, p: chunks(head("200 OK", "Transfer-Encoding: chunked", "Content-Type: application/json")),
     1, "timed out after 2 s", False),
    ("projects-redirect-endless", get_projects,
     redirect_then(head("200 OK", "Content-Length: %d" % len(PROJECTS), "Content-Type: application/json") + PROJECTS),
     0, "", False),
    # One total for the request, every redirect hop counted.
    ("projects-slow-hops", get_projects,
     slow_hops(head("200 OK", "Content-Length: %d" % len(PROJECTS), "Content-Type: application/json") + PROJECTS),
     1, "timed out after 2 s", False),
    # Trailers count with the head: past its bound they fail as a head too
    # long does, and a few trailer lines are taken as before.
    ("projects-long-head", get_projects, lambda m, p: [head("200 OK", *["X-Pad: " + "h" * 1000] * 400)],
     1, "Too large response headers: ", False),
    ("projects-long-trailers", get_projects, lambda m, p: trailers(400), 1, "Too large response headers: ", False),
    ("projects-few-trailers", get_projects, lambda m, p: trailers(3), 0, "", False),
    ("projects-two-lengths", get_projects,
     lambda m, p: [head("200 OK", "Content-Length: 11", "Content-Length: 5", "Content-Type: application/json") +
                   PROJECTS], 1, "two different Content-Length headers", False),
    # Streamed: the rate floor, no total time-out.
    ("export-drip", export_csv, lambda m, p: drip(head("200 OK", "Content-Type: text/csv") + b"step"),
     1, "fewer than 1 KiB in 2 s", False),
    ("export-steady", export_csv, lambda m, p: steady(2048, 12, 0.4), 0, "", True),
    ("export-206", export_csv,
     lambda m, p: [head("206 Partial Content", "Content-Range: bytes 0-10/999", "Content-Length: 11") + CSV[:11]],
     1, "a 206 Partial Content to a request for the whole file", False),
    ("export-range-not-whole", export_csv,
     lambda m, p: [head("200 OK", "Content-Range: bytes 0-10/999", "Content-Length: 11") + CSV[:11]],
     1, "a Content-Range that is not the whole file", False),
    ("export-two-lengths", export_csv,
     lambda m, p: [head("200 OK", "Content-Length: 999", "Content-Length: 11") + CSV],
     1, "two different Content-Length headers", False),
]


@pytest.mark.parametrize("name,command,reply,status,words,written", READ_API, ids=[c[0] for c in READ_API])
def test_read_api_replies_end_within_their_bounds(name, command, reply, status, words, written):
    with PiecewiseHttp(reply) as server, tempfile.TemporaryDirectory() as home:
        args, env = command(server.url, home)
        start = time.monotonic()
        out = velmora_proc.run(args, home=home, env=dict(env, **LIMITS), timeout=LIMIT_S + 2 * MARGIN_S)
        took = time.monotonic() - start
        assert out.status == status, out.stderr
        assert words in out.stderr, out.stderr
        assert len(out.stderr) < 4096, len(out.stderr)
        assert took < scaled(LIMIT_S + MARGIN_S), took
        # The read API asks once: none of these is retried.
        assert len([p for p in server.paths() if not p.endswith("/moved")]) == 1, server.paths()
        target = os.path.join(home, "out.csv")
        assert os.path.exists(target) == written, out.stderr
        if name == "export-steady":
            assert os.path.getsize(target) == 2048 * 12


# The file the W&B run lists, 10 bytes, and how the scripted storage serves
# it: (name, reply, status, words, the attempts it takes).
FILE = b"0123456789"
WANDB = [
    ("206-part", lambda m, p: [head("206 Partial Content", "Content-Range: bytes 0-4/10", "Content-Length: 5") +
                               FILE[:5]], "a 206 Partial Content to a request for the whole file"),
    ("short-without-length", lambda m, p: [head("200 OK") + FILE[:5]], "the body is 5 bytes of the 10"),
    ("two-lengths", lambda m, p: [head("200 OK", "Content-Length: 10", "Content-Length: 5") + FILE],
     "two different Content-Length headers"),
    ("drip", lambda m, p: drip(head("200 OK", "Content-Length: 10") + b"0"), "fewer than 1 KiB in 2 s"),
    # The run has ended: its listed size bounds the file, whatever the
    # reply announces.
    ("longer-without-length", lambda m, p: [head("200 OK") + FILE + b"x" * 100000],
     "the reply is longer than its listed size of 10 bytes"),
    ("longer-with-length", lambda m, p: [head("200 OK", "Content-Length: 100010") + FILE + b"x" * 100000],
     "the reply is longer than its listed size of 10 bytes"),
    ("redirect-endless", redirect_then(head("200 OK", "Content-Length: 10") + FILE), ""),
]


@pytest.mark.parametrize("name,reply,words", WANDB, ids=[c[0] for c in WANDB])
def test_a_wandb_download_is_whole_or_fails(name, reply, words):
    with FakeWandb(key="wk-1") as fake, PiecewiseHttp(reply) as storage, \
            tempfile.TemporaryDirectory() as home:
        fake.add_runs("E", "P", 1)
        fake.add_file("E", "P", "run-0000", "media/a.bin", FILE, url=storage.url + "/media/a.bin", direct=False)
        args = ["export", "wandb", "--entity", "E", "--project", "P", "--base-url", fake.url, "--api-key", "wk-1",
                "--execute", "--include-media", "--output", "out"]
        start = time.monotonic()
        out = velmora_proc.run(args, home=home, env=LIMITS, timeout=4 * LIMIT_S + 7 + 2 * MARGIN_S)
        took = time.monotonic() - start
        target = os.path.join(home, "out", "P", "run-0000", "media", "a.bin")
        if not words:
            assert out.status == 0, out.stderr
            with open(target, "rb") as f:
                assert f.read() == FILE
            return
        # The run fails (the export goes on with the others).
        assert "Errors:    1" in out.stdout, out.stdout
        assert "Error: Read error: request or response body error for url" in out.stderr, out.stderr
        assert words in out.stderr, out.stderr
        assert len(out.stdout + out.stderr) < 16384
        # A read error, tried four times (with waits of 1, 2 and 4 s between).
        assert storage.paths().count("/media/a.bin") == 4, storage.paths()
        assert took < scaled(4 * LIMIT_S + 7 + MARGIN_S), took
        # Nothing of the part is kept under the file's name, nor counted
        # done: the next export tries the file again.
        assert not os.path.exists(target)
        if name != "drip":
            again = velmora_proc.run(args, home=home, env=LIMITS, timeout=4 * LIMIT_S + 7 + 2 * MARGIN_S)
            assert "All runs already exported" not in again.stdout, again.stdout
            assert storage.paths().count("/media/a.bin") == 8, storage.paths()


def chunked(body):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)


# A running run's file may have grown since it was listed: the reply's
# Content-Length bounds it, chunked or not; with none, nothing does.
# (name, reply, words; none: the whole body is kept)
RUNNING = [
    ("grown-with-length", lambda m, p: [head("200 OK", "Content-Length: 20") + FILE * 2], None),
    ("grown-without-length", lambda m, p: [head("200 OK") + FILE * 2], None),
    ("chunked-past-length",
     lambda m, p: [head("200 OK", "Transfer-Encoding: chunked", "Content-Length: 12") + chunked(FILE * 2)],
     "the reply is longer than its Content-Length of 12 bytes"),
]


@pytest.mark.parametrize("name,reply,words", RUNNING, ids=[c[0] for c in RUNNING])
def test_a_running_runs_download_is_bounded_by_its_reply(name, reply, words):
    with FakeWandb(key="wk-1") as fake, PiecewiseHttp(reply) as storage, \
            tempfile.TemporaryDirectory() as home:
        fake.add_runs("E", "P", 1)
        fake.projects[("E", "P")][0]["state"] = "running"
        fake.add_file("E", "P", "run-0000", "media/a.bin", FILE, url=storage.url + "/media/a.bin", direct=False)
        args = ["export", "wandb", "--entity", "E", "--project", "P", "--base-url", fake.url, "--api-key", "wk-1",
                "--execute", "--include-media", "--output", "out"]
        out = velmora_proc.run(args, home=home, env=LIMITS, timeout=4 * LIMIT_S + 7 + 2 * MARGIN_S)
        target = os.path.join(home, "out", "P", "run-0000", "media", "a.bin")
        if words is None:
            assert out.status == 0, out.stderr
            with open(target, "rb") as f:
                assert f.read() == FILE * 2
            return
        assert "Error: Read error: request or response body error for url" in out.stderr, out.stderr
        assert words in out.stderr, out.stderr
        assert storage.paths().count("/media/a.bin") == 4, storage.paths()
        assert not os.path.exists(target)
