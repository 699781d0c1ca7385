"""Replies too large to hold: whatever a service sends, velmora holds at
most a bounded amount of it in memory, stops with one clear error and does
not ask again as if the failure would pass. A body that never ends, a
Content-Length that promises gigabytes, and a Convex transition announced
in endless parts, each against the real binary."""
import json
import os

import pytest

from convex_answers import measured_answer
from peak_memory import measured_run
from scripted_http import ScriptedHttp

MIB = 1024  # KiB
# What a reply too large to hold may cost beyond a small reply's run of the
# same command: its bound, the buffer's growth and the allocator's slack,
# far below the hundreds of MiB an unbounded reply reaches here. Measured
# against the small run, as the sanitizer build's own size is many times
# any bound.
MARGIN_KIB = 40 * MIB


def get_projects(url):
    return ["get", "projects"], {"VELMORA_API_KEY": "k-1", "VELMORA_METADATA_URL": url}


def claim(url):
    return (["import-job", "wandb", "--host", url, "--job-id", "job-1"],
            {"VELMORA_IMPORT_EXECUTOR_API_KEY": "exec-key-1", "WANDB_IMPORT_CLICKHOUSE_URL": "http://127.0.0.1:1",
             "WANDB_IMPORT_CLICKHOUSE_USER": "u", "WANDB_IMPORT_CLICKHOUSE_PASSWORD": "p",
             "WANDB_IMPORT_CLICKHOUSE_DATABASE": "d"})


def metric_summary(url):
    return ["get", "metric-summary", "r1"], {"VELMORA_API_KEY": "k-1", "VELMORA_METRICS_URL": url}


def almost_json(head, item, room=(16 << 20) - 4096):
    """JSON but for its last bracket: items as many as fit."""
    count = (room - len(head)) // (len(item) + 1)
    return head + b",".join([item] * count)


ALMOST_PROJECTS = almost_json(b"[", b"0")
ALMOST_SUMMARY = almost_json(b'{"r1":[', b"{}")


def graphql(url):
    return ["export", "wandb", "--entity", "E", "--project", "P", "--base-url", url, "--api-key", "wk-1"], {}


def small_run(command, status):
    """The peak of the same command refused with a small reply."""
    with ScriptedHttp(status=status, body=b'{"error":"no"}', content_length=14) as server:
        args, env = command(server.url)
        peak, _, _, _ = measured_run(args, env)
        return peak


# (command, its requests, the reply, the path asked once, the error's words, the
# margin over a small reply). A reply that ends gives curl's own words for what
# is missing.
CASES = [
    ("get-500-endless", get_projects, dict(status=500, endless=True), "/v1/metadata/projects",
     "the reply is larger than 16 MiB", MARGIN_KIB),
    ("get-200-endless", get_projects, dict(status=200, endless=True), "/v1/metadata/projects",
     "the reply is larger than 16 MiB", MARGIN_KIB),
    ("get-false-length", get_projects, dict(status=200, body=b'{"data":[]}', content_length=4_000_000_000),
     "/v1/metadata/projects", "request or response body error for url", MARGIN_KIB),
    ("claim-500-endless", claim, dict(status=500, endless=True), "/api/internal/wandb/import-job/claim",
     "the reply is larger than 16 MiB", MARGIN_KIB),
    # Refused at its end, and worded without a tree of all that came before:
    # within what its reading in place costs.
    ("get-almost-json", get_projects, dict(status=200, body=ALMOST_PROJECTS, content_length=len(ALMOST_PROJECTS)),
     "/v1/metadata/projects", "Invalid JSON response: parse error at line 1, column", 8 * 16 * MIB),
    ("metric-summary-almost-json", metric_summary,
     dict(status=200, body=ALMOST_SUMMARY, content_length=len(ALMOST_SUMMARY)), "/v1/metrics/summary",
     "Invalid JSON response: parse error at line 1, column", 8 * 16 * MIB),
    # A page of runs may carry large configs: its bound is higher.
    ("graphql-500-endless", graphql, dict(status=500, endless=True), "/graphql",
     "the reply is larger than 64 MiB", 4 * MARGIN_KIB),
]


@pytest.mark.parametrize("name,command,reply,path,words,margin_kib", CASES, ids=[c[0] for c in CASES])
def test_a_reply_too_large_to_hold_fails_once_and_clearly(name, command, reply, path, words, margin_kib):
    small = small_run(command, reply["status"])
    with ScriptedHttp(**reply) as server:
        args, env = command(server.url)
        peak, status, out, err = measured_run(args, env)
        shown = err[-2000:]
        assert status == 1, shown
        assert words in err, shown
        assert "bad_alloc" not in err and "fatal error" not in err
        # Asked once: the same request would meet the same reply.
        assert server.paths().count(path) == 1, server.paths()
        assert peak - small < margin_kib, (peak, small, shown)


def chunk(part, total, text):
    return json.dumps({"type": "TransitionChunk", "chunk": text, "transitionId": "t1",
                       "partNumber": part, "totalParts": total})


def watch_while(send, command=("monitor", "watch", "--once")):
    """`command` (`monitor watch --once`) against a fake that answers its
    subscription with what `send` sends on the connection; its peak, status
    and stderr."""
    peak, status, _, err = measured_answer(send, command)
    return peak, status, err


@pytest.mark.parametrize("total", [2 ** 20, 2 ** 40], ids=["past-the-bound", "total-cannot-fit"])
def test_a_transition_in_endless_parts_ends_the_connection(total):
    small, _, _ = watch_while(lambda conn: conn.close())

    def flood(conn):
        part = "x" * (1 << 20)
        # 48 MiB of parts, far past any bound, unless velmora hangs up first.
        for i in range(48):
            if conn.closed:
                break
            conn.send_text(chunk(i, total, part))

    peak, status, err = watch_while(flood)
    assert status == 1, err
    assert err == ('Error: "Convex watch stream ended before the initial snapshot: '
                   'a message of the server could not be read: transition larger than 16 MiB"\n')
    assert peak - small < MARGIN_KIB, (peak, small, err)


def transition(value_text):
    return ('{"type":"Transition","startVersion":{"querySet":0,"identity":0,"ts":"AAAAAAAAAAA="},'
            '"endVersion":{"querySet":1,"identity":0,"ts":"AAAAAAAAAAA="},'
            '"modifications":[{"type":"QueryUpdated","queryId":0,"value":%s,"logLines":[]}]}' % value_text)


WATCH = ("monitor", "watch", "--once")
INCIDENTS = ("get", "incidents")
# (command, the stderr it ends with once the server's message is past the
# bound)
FRAME_PAST_BOUND = [
    (WATCH, 'Error: "Convex watch stream ended before the initial snapshot: '
            'a message of the server is larger than 16 MiB"\n'),
    (INCIDENTS, 'Error: "Convex query failed: runs:listMineForAgent: '
                'a message of the server is larger than 16 MiB"\n'),
]


@pytest.mark.parametrize("command,err_words", FRAME_PAST_BOUND, ids=["watch", "incidents"])
def test_a_message_past_the_bound_says_so(command, err_words):
    small, _, _ = watch_while(lambda conn: conn.close(), command)
    big = transition(json.dumps("x" * (17 << 20)))
    peak, status, err = watch_while(lambda conn: conn.send_text(big), command)
    assert status == 1, err
    assert err == err_words
    assert peak - small < MARGIN_KIB, (peak, small, err)


# The array of a value is never sized by its length before its elements are
# read: a transition of 16 MiB of zeros, the shape that costs most per byte,
# fails at its first element, where a count taken on trust asked for
# gigabytes. Under the address sanitizer, one allocation past 512 MiB fails
# as it would on a machine without the room.
@pytest.mark.parametrize("command", [WATCH, INCIDENTS], ids=["watch", "incidents"])
def test_a_transition_of_16_mib_of_zeros_fails_at_its_first_element(command, monkeypatch):
    asan = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (asan + ":" if asan else "") +
                       "max_allocation_size_mb=512:allocator_may_return_null=1")
    frame = transition("[]")
    room = (16 << 20) - len(frame) - 1
    zeros = "[" + ",".join(["0"] * (room // 2)) + "]"
    _, status, err = watch_while(lambda conn: conn.send_text(transition(zeros)), command)
    assert status == 1, err
    assert "bad_alloc" not in err and "fatal error" not in err, err[-2000:]
    assert "invalid type: floating point `0.0`, expected struct AgentRun" in err, err[-2000:]
    assert len(err) < 4096


INGEST_REPLY_BYTES = 16 << 20


def ingest_reply_of(shape):
    """A key check's reply of the ingest service just within its bound: the
    members `verify` reads, then `shape` repeated in a member it passes
    over, the value the JSON library's tree paid most for per byte."""
    head, tail = b'{"ok":true,"orgName":"Acme","x":[', b']}'
    room = INGEST_REPLY_BYTES - len(head) - len(tail)
    if shape == "nested":
        level = b"[" * 2000 + b"]" * 2000
        body = b",".join([level] * (room // (len(level) + 1)))
    elif shape == "long-names":
        member = b'{"' + b"n" * 4000 + b'":0}'
        body = b",".join([member] * (room // (len(member) + 1)))
    else:
        body = b",".join([shape.encode()] * (room // (len(shape) + 1)))
    return head + body + tail


def verify(url):
    return ["verify"], {"VELMORA_HOST": url, "VELMORA_API_KEY": "k-1"}


# A reply the ingest service may send, at its bound, is read in place: what
# it costs beyond a small reply's run stays within eight times its size.
@pytest.mark.parametrize("shape", ["{}", "0", "[]", "long-names", "nested"])
def test_an_ingest_reply_at_its_bound_costs_at_most_eight_times_its_size(shape):
    small = b'{"ok":true,"orgName":"Acme"}'
    with ScriptedHttp(status=200, body=small, content_length=len(small)) as server:
        base, status, out, err = measured_run(*verify(server.url))
        assert "(org: Acme)" in out, out + err
    big = ingest_reply_of(shape)
    assert len(big) <= INGEST_REPLY_BYTES
    with ScriptedHttp(status=200, body=big, content_length=len(big)) as server:
        peak, status, out, err = measured_run(*verify(server.url))
        shown = err[-2000:]
        assert "bad_alloc" not in err and "fatal error" not in err, shown
        assert "(org: Acme)" in out, out + shown
        assert peak - base < 8 * INGEST_REPLY_BYTES // 1024, (peak, base, shown)
