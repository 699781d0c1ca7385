"""Metric pages hold what the command keeps and nothing it passes over: a
member of tens of MiB beside the rows costs `get metric`, `get metrics` and
`export velmora --format json` no more memory than a small page; a row
longer than 64 KiB, a number longer than 1 KiB and a token longer than
64 KiB fail the page as malformed, with a short message."""
import json

import pytest

from peak_memory import measured_stream
from read_api_env import fake, module_fake, service_env  # noqa: F401 (fixtures)
from test_metric_output_memory import MARGIN_KIB

BIG = 16 << 20

ROWS = [{"run_id": "r1", "metric": "loss", "step": s, "value": s * 0.5, "wall_time": "2026-12-14T12:00:00Z"}
        for s in range(3)]

COMMANDS = {
    "get metric": ["get", "metric", "r1", "loss", "--resolution", "raw", "--format", "json"],
    "get metrics": ["get", "metrics", "--runs", "r1"],
    "export json": ["export", "velmora", "r1", "--format", "json", "-o", "-"],
}


def page(extra="", rows=ROWS, continuation=None):
    """A page of `rows` with `extra` members before "data"."""
    token = "" if continuation is None else ',"continuation":%s' % json.dumps(continuation)
    return '{%s"data":%s%s}' % (extra, json.dumps(rows), token)


# name: (the page, the message of its failure or None)
PAGES = {
    # Passed over, whatever their length: a string, a number-free array of
    # strings, an object nested deep.
    "a long string member": (lambda: page('"x":"%s",' % ("x" * BIG)), None),
    "a long member name": (lambda: page('"%s":1,' % ("k" * BIG)), None),
    "a long member deep inside": (lambda: page('"x":%s"%s"%s,' % ("[" * 2000, "y" * BIG, "]" * 2000)), None),
    # Kept, and bounded.
    "a row of 64 KiB and a byte": (
        lambda: page(rows=[{"step": 1, "value": 1.0, "note": "n" * ((64 << 10) - 29)}]),
        "Invalid JSON metrics response: a row longer than 65536 bytes"),
    "a long string in a row": (lambda: page(rows=[{"step": 1, "note": "n" * BIG}]),
                               "Invalid JSON metrics response: a row longer than 65536 bytes"),
    "a number of 1 KiB and a digit": (lambda: page('"x":%s,' % ("1" * 1025)),
                                      "Invalid JSON metrics response: a number longer than 1024 bytes"),
    "a long number that does not parse": (lambda: page('"x":%se' % ("1" * BIG)),
                                          "Invalid JSON metrics response: a number longer than 1024 bytes"),
    "a long token": (lambda: page(continuation="t" * BIG),
                     "Invalid JSON metrics response: continuation longer than 65536 bytes"),
}


SMALL_PEAKS = {}  # of each command, for a page of three rows


def run(fake, args, body):
    fake.reset()
    fake.route("POST", "/v1/metrics/query", {"body": body.encode()})
    return measured_stream(args, service_env(fake), "pipe")


# What is passed over, through each command; the bounds, each through one
# (the three read pages alike).
CASES = [(c, p) for p in ("a long string member", "a long member deep inside") for c in COMMANDS] + [
    ("get metrics", "a long member name"),
    ("get metric", "a row of 64 KiB and a byte"),
    ("export json", "a long string in a row"),
    ("get metrics", "a number of 1 KiB and a digit"),
    ("get metric", "a long number that does not parse"),
    ("export json", "a long token"),
]


@pytest.mark.parametrize("command,case", CASES)
def test_a_page_costs_what_the_command_keeps(fake, command, case):
    make, message = PAGES[case]
    args = COMMANDS[command]
    if command not in SMALL_PEAKS:
        peak, status, err, _, _ = run(fake, args, page())
        assert status == 0, err
        SMALL_PEAKS[command] = peak
    small_peak = SMALL_PEAKS[command]
    peak, status, err, _, size = run(fake, args, make())
    assert peak - small_peak < MARGIN_KIB, (small_peak, peak)
    if message is None:
        assert status == 0, err[-2000:]
        assert size > 0
    else:
        assert status == 1, err[-2000:]
        assert err.splitlines()[-1] == 'Error: "%s"' % message, err[-2000:]
        assert len(err) < 200
        assert size == 0
