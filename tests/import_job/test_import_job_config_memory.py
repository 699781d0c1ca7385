"""An imported run's config comes inside W&B's runs reply, up to the client's
64 MiB bound, and goes whole into the init request's body: whatever its
shape, the import job costs at most eight times the reply's size and 64 MiB
over a run with an empty config, and the config arrives sanitised.

A config's cost grows with its size, so each shape is held at three eighths
of the bound to the same ratio: eight times its size and three eighths of
64 MiB. A sanitized import of a config near the bound takes a loaded 2-core
machine a minute; only what needs the bound itself goes that far."""
import json
import sys

import pytest

from peak_memory import measured_run

BOUND = 64 << 20
# The reply's bytes around the config, and its escaped quotes, kept clear of
# the bound.
ROOM = BOUND - (64 << 10)
# Room enough for objects of 1000 members 2040 deep to have names of their own.
SHAPE_ROOM = BOUND * 3 // 8 - (64 << 10)
# The ingest fake reads the init body whole, configs nested 2048 deep too.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 10000))


def filled(head, item, tail, size):
    """head, then item and a comma as often as they fit in `size` once
    escaped as a JSON string, then tail."""
    quoted = lambda t: len(json.dumps(t)) - 2
    count = (size - quoted(head) - quoted(tail) - quoted(item) - 16) // (quoted(item) + 1)
    return head + (item + ",") * count + item + tail


def wide_nested(size):
    """Objects of 1000 members nested to near the reader's bound, the names
    as long as the room allows: nothing of it is replaced."""
    depth = 2040
    name = (size // depth // 1000) - len('\\"\\":0,')
    level = ",".join('"%0*d":0' % (name, i) for i in range(999))
    return '{"x":' + ('{' + level + ',"d":') * depth + "0" + "}" * depth + "}"


SHAPES = {
    "numbers": (lambda n: filled('{"x":[', "0", "]}", n), "array"),
    "empty objects": (lambda n: filled('{"x":[', "{}", "]}", n), "array"),
    "empty arrays": (lambda n: filled('{"x":[', "[]", "]}", n), "array"),
    "many short keys": (lambda n: filled('{"x":{"0":0,', '"1":0', "}}", n), {"x": {"0": 0, "1": 0}}),
    "many distinct keys": (lambda n: '{"x":{' + ",".join('"%x":0' % i for i in range(n // 13)) + "}}", "object"),
    "nested 2048 deep": (lambda n: filled('{"x":[' + "[" * 2045 + "]" * 2045 + ",", "0", "]}", n), "array"),
    "objects of 1000 members nested deep": (wide_nested, "whole"),
}

SMALL_PEAK = []


def allowance(config, room):
    """What a config may cost in bytes: eight times its size and the share
    of 64 MiB its room has of the bound."""
    return 8 * len(json.dumps(config)) + (64 << 20) * room // BOUND


def imported(stack, config):
    stack.cp.reset()
    stack.wandb.reset()
    stack.ingest.reset()
    tail = json.dumps([json.dumps({"_step": 0})])
    stack.wandb.add_run("E", "P", {"id": "node-live", "name": "live", "displayName": "live", "state": "running",
                                   "createdAt": "2024-03-01T10:00:00Z", "config": config, "summaryMetrics": "{}",
                                   "historyLineCount": 1, "historyTail": tail, "tags": [], "fileCount": 0})
    stack.wandb.script("graphql:HistoryPage",
                       {"body": '{"data":{"project":{"run":{"history":["{\\"_step\\":0,\\"loss\\":1}"]}}}}'})
    stack.add_job("job-1", projects=["P"], includeMedia=False)
    return measured_run(stack.args("job-1"), stack.env(), timeout=300)


def sent_config(stack):
    inits = stack.ingest.requests_to("/ingest/init")
    assert len(inits) == 1
    return inits[0].json["config"]


@pytest.mark.parametrize("shape", SHAPES)
def test_a_config_costs_at_most_eight_times_its_reply(stack, shape):
    if not SMALL_PEAK:
        peak, status, _, err = imported(stack, "{}")
        assert status == 0, err[-2000:]
        assert sent_config(stack) == {}
        SMALL_PEAK.append(peak)
    make, replaced = SHAPES[shape]
    config = make(SHAPE_ROOM)
    assert SHAPE_ROOM - (2 << 20) <= len(json.dumps(config)) <= SHAPE_ROOM, len(json.dumps(config))
    peak, status, _, err = imported(stack, config)
    assert status == 0, err[-2000:]
    assert "Failed" not in err, err[-2000:]
    assert final_status(stack) == "completed"
    if isinstance(replaced, dict):
        assert sent_config(stack) == replaced
    elif replaced != "whole":
        sent = sent_config(stack)
        assert list(sent) == ["x"]
        assert sent["x"].startswith("[removed: %s with " % replaced), sent["x"][:200]
    else:
        # Its members went up, not a removal note: checked on the bytes, as a
        # tree 2040 deep is slow to compare in Python.
        body = stack.ingest.requests_to("/ingest/init")[0].body
        assert b'"config":{"x":{"' in body and len(body) >= len(config) * 0.9
    assert (peak - SMALL_PEAK[0]) * 1024 <= allowance(config, SHAPE_ROOM), (SMALL_PEAK[0], peak)


def many_definitions(size):
    """W&B's metric entries as many as fit in `size` once escaped, each of a
    name of its own, with the first entry as its step metric and a summary;
    and how many there are."""
    item = '{"1":"m%07d","5":1,"7":[1]}'
    head, tail = '{"_wandb":{"value":{"m":[{"1":"step"}', "]}}}"
    quoted = lambda t: len(json.dumps(t)) - 2
    count = (size - quoted(head) - quoted(tail) - 16) // (quoted(item % 0) + 1)
    return head + "".join("," + item % i for i in range(count)) + tail, count


def final_status(stack):
    return [r.json["status"] for r in stack.cp.requests_to("update-run")][-1]


# Their text is about 1.7 times the config's: at three eighths of the reply's
# bound they go up whole; near it they pass their own 64 MiB bound and are left
# out, with a warning, while the run is imported.
@pytest.mark.parametrize("room, sent", [(SHAPE_ROOM, True), (ROOM, False)])
def test_many_metric_definitions_cost_at_most_eight_times_their_reply(stack, room, sent):
    if not SMALL_PEAK:
        peak, status, _, err = imported(stack, "{}")
        assert status == 0, err[-2000:]
        SMALL_PEAK.append(peak)
    config, count = many_definitions(room)
    peak, status, _, err = imported(stack, config)
    assert status == 0, err[-2000:]
    assert sent_config(stack) == {}
    posted = stack.ingest.requests_to("/ingest/config")
    if sent:
        assert final_status(stack) == "completed"
        assert len(posted) == 1
        # As the fake read it: tens of MiB are slow to read again.
        defs = stack.ingest.configs[0]["metric_definitions"]
        assert len(defs) == count
        assert list(defs)[:2] == ["m0000000", "m0000001"]
        assert defs["m%07d" % (count - 1)] == {"step_metric": "step", "summary": "min"}
    else:
        assert final_status(stack) == "completed_with_warnings"
        assert posted == []
        assert ("Import completed with warnings: metric definitions left out: the W&B metric definitions are "
                "longer than 67108864 bytes") in [e["message"] for e in stack.events()]
    assert (peak - SMALL_PEAK[0]) * 1024 <= allowance(config, BOUND), (SMALL_PEAK[0], peak)
