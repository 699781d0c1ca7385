"""What `get` prints from a reply is written as it is made: a small reply
whose listing is far larger than itself (members nested deep, shown pretty;
one large value every row repeats) comes out whole and byte for byte, while
velmora holds no more than a small reply's listing costs; and a reply's text
in an error is quoted within its bound, however long."""
import functools
import hashlib
import json
import sys

import pytest

from read_api_env import fake, module_fake, run  # noqa: F401 (fixtures)
from test_metric_output_memory import MARGIN_KIB, measured_run

DEPTH = 2040  # with the reply's own two levels, within the reader's 2048
CHAINS = 8    # about 190 KB of reply, 66 MB of pretty JSON


def chain(levels):
    """Objects one inside the other, each with a member after the deep one:
    a few bytes a level, and a line indented by the depth on each side."""
    return '{"k":' * levels + "1" + ',"z":2}' * levels


def pretty_digest(value):
    """The digest and length of `value` as pretty JSON and a newline, made
    a piece at a time."""
    digest, size = hashlib.sha256(), 0
    for piece in json.JSONEncoder(indent=2).iterencode(value):
        piece = piece.encode()
        digest.update(piece)
        size += len(piece)
    digest.update(b"\n")
    return digest.hexdigest(), size + 1


class Nested:
    """A reply of `chains` chains `levels` deep, shown whole."""

    def __init__(self, chains, levels):
        self.body = '{"a":[%s],"b":1}' % ",".join([chain(levels)] * chains)
        sys.setrecursionlimit(max(sys.getrecursionlimit(), 4 * levels + 1000))
        self.digest, self.size = pretty_digest(json.loads(self.body))


# Two listings show the same large reply: its digest is made once.
nested = functools.lru_cache(maxsize=None)(Nested)


class Points:
    """A metric's rows, each value a chain `levels` deep, shown as the
    series."""

    def __init__(self, rows, levels):
        self.body = '{"data":[%s]}' % ",".join('{"step":%d,"value":%s}' % (i, chain(levels)) for i in range(rows))
        sys.setrecursionlimit(max(sys.getrecursionlimit(), 4 * levels + 1000))
        points = [{"step": row["step"], "value": row["value"]} for row in json.loads(self.body)["data"]]
        self.digest, self.size = pretty_digest({"metric": "loss", "resolution": "raw", "datapoints": points})


class Summary:
    """A summary naming one metric `names` times, whose last value is a long
    text: each name's line repeats it."""

    def __init__(self, names, value_bytes):
        value = "v" * value_bytes
        entry = {"metric_names": ["a"] * names, "latest_metrics": {"a": value}}
        self.body = json.dumps({"r1": entry})
        line = ('  a: last="%s"\n' % value).encode()
        digest = hashlib.sha256()
        for _ in range(names):
            digest.update(line)
        self.digest, self.size = digest.hexdigest(), names * len(line)


# Each listing, a small reply of its shape and a large one.
CASES = {
    "projects": (["get", "projects"], "GET", "/v1/metadata/projects",
                 lambda: nested(1, 8), lambda: nested(CHAINS, DEPTH)),
    "projects-json": (["get", "projects", "--format", "json"], "GET", "/v1/metadata/projects",
                      lambda: nested(1, 8), lambda: nested(CHAINS, DEPTH)),
    "metric-json": (["get", "metric", "r1", "loss", "--resolution", "raw", "--format", "json"], "POST",
                    "/v1/metrics/query", lambda: Points(1, 8), lambda: Points(CHAINS, DEPTH)),
    "metric-summary": (["get", "metric-summary", "r1"], "POST", "/v1/metrics/summary",
                       lambda: Summary(2, 100), lambda: Summary(4000, 40000)),
}


@pytest.mark.parametrize("case", CASES)
def test_listing_far_larger_than_its_reply_is_written_as_it_is_made(fake, case):
    args, method, path, small, large = CASES[case]
    peaks = {}
    for name, make in (("small", small), ("large", large)):
        reply = make()
        fake.reset()
        fake.route(method, path, {"body": reply.body.encode()})
        peak, status, err, digest, size = measured_run(args, fake, "pipe")
        assert status == 0, err[-2000:]
        assert err == ""
        assert (size, digest) == (reply.size, reply.digest), name
        peaks[name] = peak
    assert peaks["large"] - peaks["small"] < MARGIN_KIB, peaks


LONG_TOKENS = {
    # At the bound: taken, and quoted whole when the page did not advance.
    "at the bound": (64 << 10, "pagination did not advance for continuation %s"),
    # Beyond it the page is malformed, whatever its length.
    "a byte beyond": ((64 << 10) + 1, "continuation longer than 65536 bytes"),
    "100 MiB": (100 << 20, "continuation longer than 65536 bytes"),
}


@pytest.mark.parametrize("case", LONG_TOKENS)
def test_long_continuation_token_is_quoted_within_the_bound(fake, case):
    length, message = LONG_TOKENS[case]
    token = "t" * length
    body = '{"data":[],"continuation":"%s"}' % token
    fake.route("POST", "/v1/metrics/query", {"body": body.encode()})
    r = run(["get", "metrics", "--runs", "r1"], fake, timeout=300)
    assert r.status == 1
    assert len(r.err) < 70 * 1024, len(r.err)
    expected = message % token if "%s" in message else message
    assert r.err == 'Error: "Invalid JSON metrics response: %s"\n' % expected, r.err[:300]
    assert r.out == b""
