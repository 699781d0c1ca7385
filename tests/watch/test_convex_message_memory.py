"""A Convex message at its 16 MiB bound costs `monitor watch --once` and
`get incidents` at most eight times its size and 64 MiB over a small
message, whatever its shape: values that cost most per byte where a record
should be, and a run whose stop payload, kept and printed, is made of
them."""
import json
import sys

import pytest

from convex_answers import measured_answer
from fake_convex import run_record

BOUND = 16 << 20
WATCH = ("monitor", "watch", "--once")
WATCH_JSON = ("monitor", "watch", "--once", "--format", "json")
INCIDENTS = ("get", "incidents")


def transition(value_text):
    return ('{"type":"Transition","startVersion":{"querySet":0,"identity":0,"ts":"AAAAAAAAAAA="},'
            '"endVersion":{"querySet":1,"identity":0,"ts":"AAAAAAAAAAA="},'
            '"modifications":[{"type":"QueryUpdated","queryId":0,"value":%s,"logLines":[]}]}' % value_text)


def filled(head, item, tail, size):
    """head, then item and a comma as often as they fit in `size`, then tail."""
    count = (size - len(head) - len(tail) - len(item)) // (len(item) + 1)
    return head + (item + ",") * count + item + tail


def whole(value_head, item, value_tail):
    """A transition of BOUND bytes less one whose value is value_head, items, value_tail."""
    head, tail = transition("\0").split("\0")
    return filled(head + value_head, item, value_tail + tail, BOUND - 1)


def stopped_run():
    """A failed run's listing, split where its stop payload goes."""
    rec = run_record("r1", stop={"kind": "exception", "at": 5.0, "payload": "@"})
    head, tail = json.dumps([rec]).split('"@"')
    return head, tail


RUN_HEAD, RUN_TAIL = stopped_run()
# What is open around the value: the message, its modifications and the
# modification; around a stop payload, the listing, the run and the stop
# too. With the rest, the innermost array opens at 2048.
AROUND_VALUE = 3
AROUND_PAYLOAD = 6

# (transition text, whether the listing is read)
SHAPES = {
    "zeros": lambda: (whole("[", "0", "]"), False),
    "empty objects": lambda: (whole("[", "{}", "]"), False),
    "empty arrays": lambda: (whole("[", "[]", "]"), False),
    "a long name": lambda: (whole('[{"' + "k" * (BOUND - 4096) + '":0,', '"x":0', "}]"), False),
    "nested 2048 deep": lambda: (
        whole("[" * (2048 - AROUND_VALUE), "0", "]" * (2048 - AROUND_VALUE)), False),
    "zeros in a stop payload": lambda: (whole(RUN_HEAD + "[", "0", "]" + RUN_TAIL), True),
    "empty objects in a stop payload": lambda: (whole(RUN_HEAD + "[", "{}", "]" + RUN_TAIL), True),
    "long names in a stop payload": lambda: (
        whole(RUN_HEAD + '{"' + "k" * (BOUND - 4096) + '":0,', '"x":0', "}" + RUN_TAIL), True),
    "nested 2048 deep in a stop payload": lambda: (
        whole(RUN_HEAD + "[" * (2048 - AROUND_PAYLOAD), "0", "]" * (2048 - AROUND_PAYLOAD) + RUN_TAIL), True),
}


def answered(send, command):
    """(peak KiB, status, stdout, stderr) of `command` against a fake whose
    answer to the subscription is what `send` sends."""
    return measured_answer(send, command, timeout=600)


SMALL_PEAK = {}


def small_peak(command):
    if command not in SMALL_PEAK:
        peak, status, out, err = answered(lambda conn: conn.send_text(transition("[]")), command)
        assert status == 0, err
        SMALL_PEAK[command] = peak
    return SMALL_PEAK[command]


def test_shapes_are_the_sizes_they_claim():
    # Python's own reader counts each level against its recursion limit.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10000)
    try:
        check_shapes()
    finally:
        sys.setrecursionlimit(limit)


def check_shapes():
    for shape, make in SHAPES.items():
        text, read = make()
        assert BOUND - 64 <= len(text) < BOUND, (shape, len(text))
        value = json.loads(text)["modifications"][0]["value"]
        if read:
            assert value[0]["externalId"] == "r1", shape
    deep = json.loads(SHAPES["nested 2048 deep in a stop payload"]()[0])
    payload, depth = deep["modifications"][0]["value"][0]["stop"]["payload"], AROUND_PAYLOAD + 1
    while isinstance(payload, list) and payload and isinstance(payload[0], list):
        payload, depth = payload[0], depth + 1
    assert depth == 2048


@pytest.mark.parametrize("command", [WATCH, INCIDENTS, WATCH_JSON], ids=["watch", "incidents", "watch-json"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_message_at_its_bound_costs_at_most_eight_times_its_size(shape, command):
    if command == WATCH_JSON and not SHAPES[shape]()[1]:
        pytest.skip("a listing that is not read prints nothing in either format")
    if command == WATCH_JSON and shape == "nested 2048 deep in a stop payload":
        pytest.skip("printed pretty, each of its millions of elements is a line indented 4 KiB deep")
    text, read = SHAPES[shape]()
    peak, status, out, err = answered(lambda conn: conn.send_text(text), command)
    assert "bad_alloc" not in err and "fatal error" not in err, err[-2000:]
    assert len(err) < 4096, err[-2000:]
    if read:
        # The failed run is an incident; the watch's snapshot lists it.
        assert status == (2 if command == INCIDENTS else 0), err
        if command == WATCH_JSON:
            (record,) = json.loads(out)
            assert record["stop"]["kind"] == "exception" and record["run_id"] == "r1"
        else:
            assert out.startswith("r1 " if command == INCIDENTS else "20"), out[:200]
            assert "stop=exception" in out, out[:200]
    else:
        assert status == 1, err
        assert "expected struct AgentRun" in err or "missing field `externalId`" in err, err
    assert (peak - small_peak(command)) * 1024 <= 8 * BOUND + (64 << 20), (shape, small_peak(command), peak)
