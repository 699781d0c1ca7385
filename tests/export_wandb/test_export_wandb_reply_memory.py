"""A W&B GraphQL reply within the client's 64 MiB bound costs at most eight
times its size over a small reply, whatever its shape: a page of empty
edges, a run whose members hold many small values (the JSON of its config
and summary included), long names, nesting 2048 deep. Each reply is read,
or refused in a few words, never by running out of memory."""
import json

import pytest

from peak_memory import measured_stream
from scripted_http import ScriptedHttp

KEY = "wandb-test-key-7f3a"
BOUND = 64 << 20
SIZES = {"16 MiB": 16 << 20, "64 MiB": BOUND - 4096}


def filled(head, item, tail, size):
    """head, then item and a comma as often as they fit in `size`, then tail."""
    count = (size - len(head) - len(tail) - len(item)) // (len(item) + 1)
    return head + (item + ",") * count + item + tail


PAGE_HEAD = '{"data":{"project":{"runs":{"edges":['
PAGE_TAIL = '],"pageInfo":{"hasNextPage":false}}}}}'
# One run named r, whose node goes on with the members the shape adds.
RUN_HEAD = PAGE_HEAD + '{"cursor":"c","node":{"id":"n","name":"r","state":"finished",'
RUN_TAIL = "}}" + PAGE_TAIL
# The arrays and objects open around the run's member: with 2040 more, the
# innermost opens at 2048.
AROUND_MEMBER = 8

# (a reply of at most `n` bytes, whether it is read)
SHAPES = {
    "empty edges": lambda n: (filled(PAGE_HEAD, "{}", PAGE_TAIL, n), False),
    "numbers": lambda n: (filled(RUN_HEAD + '"x":[', "0", "]" + RUN_TAIL, n), True),
    "empty arrays in tags": lambda n: (filled(RUN_HEAD + '"tags":[', "[]", "]" + RUN_TAIL, n), True),
    "empty objects in the config": lambda n: (
        RUN_HEAD + '"config":' + json.dumps(filled("[", "{}", "]", n - 300)) + RUN_TAIL, True),
    "numbers in the summary": lambda n: (
        RUN_HEAD + '"summaryMetrics":' + json.dumps(filled("[", "0", "]", n - 300)) + RUN_TAIL, True),
    "a long name": lambda n: (RUN_HEAD + '"' + "k" * (n - 300) + '":0' + RUN_TAIL, True),
    "nested 2048 deep": lambda n: (
        filled(RUN_HEAD + '"x":[' + "[" * (2048 - AROUND_MEMBER) + "]" * (2048 - AROUND_MEMBER) + ",", "0",
               "]" + RUN_TAIL, n), True),
}

SMALL_PEAK = []


def export(body):
    with ScriptedHttp(body=body.encode(), content_length=len(body)) as server:
        args = ["export", "wandb", "--entity", "E", "--project", "P", "--base-url", server.url, "--api-key", KEY]
        return measured_stream(args, {}, "devnull", timeout=600)


def test_shapes_are_the_sizes_they_claim():
    for shape, make in SHAPES.items():
        body, _ = make(1 << 20)
        if shape != "nested 2048 deep":
            json.loads(body)
        assert (1 << 20) - 4096 <= len(body) <= 1 << 20, (shape, len(body))
    deep, _ = SHAPES["nested 2048 deep"](1 << 20)
    depth = most = 0
    for c in deep:
        depth += c in "[{"
        depth -= c in "]}"
        most = max(most, depth)
    assert most == 2048


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("shape", SHAPES)
def test_a_reply_costs_at_most_eight_times_its_size(shape, size):
    if not SMALL_PEAK:
        peak, status, err, _, _ = export(RUN_HEAD + '"config":"{}"' + RUN_TAIL)
        assert status == 0, err
        SMALL_PEAK.append(peak)
    body, read = SHAPES[shape](SIZES[size])
    assert len(body) <= BOUND
    peak, status, err, _, _ = export(body)
    if read:
        assert status == 0, err[-2000:]
    else:
        assert status == 1, err[-2000:]
        assert "W&B Runs page held more than 10000 runs" in err, err[-2000:]
    assert len(err) < 4096, err[-2000:]
    assert (peak - SMALL_PEAK[0]) * 1024 <= 8 * SIZES[size], (SMALL_PEAK[0], peak)
