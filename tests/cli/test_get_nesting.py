"""`get` against replies nested deep: a reply nested past 2048 levels fails
as a malformed reply does, whatever it is nested in; one within the bound
prints as any other."""
import json
import sys

import pytest

from read_api_env import fake, module_fake, run  # noqa: F401 (fixtures)

REFUSED = "JSON nested deeper than 2048 levels"


def lists(levels):
    return "[" * levels + "]" * levels


def members(levels):
    """Objects one inside the other, each with a member after the deep one."""
    return '{"k":' * levels + "1" + ',"z":2}' * levels


# A member after the deep one made ordered_json copy it, once per level.
CASES = {
    "projects": (["get", "projects"], "/v1/metadata/projects", lambda: '{"projects":[],"a":%s,"b":1}' % lists(100000)),
    "runs": (["get", "runs"], "/v1/metadata/runs", lambda: '{"data":[{"id":"r1","x":%s}],"b":1}' % members(100000)),
    "run": (["get", "run", "r1"], "/v1/metadata/runs/r1", lambda: '{"id":"r1","config":%s,"b":1}' % members(100000)),
}


@pytest.mark.parametrize("case", CASES)
def test_reply_nested_too_deep_fails_as_a_malformed_one(fake, case):
    args, path, body = CASES[case]
    fake.route("GET", path, {"body": body().encode()})
    deep = run(args, fake)
    fake.route("GET", path, {"body": b'{"data": ['})
    malformed = run(args, fake)
    assert malformed.status == 1, malformed.err
    assert deep.status == malformed.status, deep.err[-2000:]
    assert deep.err == 'Error: "Invalid JSON response: %s"\n' % REFUSED
    assert deep.out == b""


def test_run_config_nested_within_the_bound_prints_as_any_other(fake):
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10000))
    config = 1
    for i in range(2047):
        config = {"k": config, "z": [i]} if i % 2 else [config, "x"]
    reply = {"id": "r1", "name": "deep", "config": config, "after": 1}  # 2048 levels with the reply's own
    fake.route("GET", "/v1/metadata/runs/r1", {"body": reply})
    r = run(["get", "run", "r1", "--format", "json"], fake)
    assert r.status == 0, r.err[-2000:]
    assert r.text == json.dumps(reply, indent=2) + "\n"
