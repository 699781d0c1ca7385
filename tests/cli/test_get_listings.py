"""`get` listings against the fake read services: the request each sends,
the text listing, the notices and the JSON fallbacks."""
import json

import pytest

from read_api_env import API_KEY, PREFIXES, fake, module_fake, run  # noqa: F401 (fixtures)


RULE = "-" * 55 + "\n"


def row(*cells):
    return "{:<20} {:<12} {:<10} {:<10}\n".format(*cells)


def test_runs_request_table_and_cursor_hint(fake):
    fake.route("GET", "/v1/metadata/runs", {"body": {
        "data": [
            {"id": "a" * 25, "name": "0123456789", "stop": {"kind": "exit", "payload": {"code": 2}},
             "current_step": 12},
            {"externalId": "r2", "name": "a much longer name", "reporterLiveness": "fresh", "currentStep": 7,
             "current_step": -1},
            {"id": 5, "externalId": "ignored", "stop": {"kind": "lost_process"}, "current_step": 2.5},
        ],
        "has_more": True, "cursor": "it's"}})
    r = run(["get", "runs", "--project", "my proj/x", "--cursor", "a+b", "--limit", "5"], fake)
    assert r.status == 0, r.err
    [req] = fake.requests
    assert req.method == "GET"
    assert req.raw_path == PREFIXES["metadata"] + "/v1/metadata/runs?limit=5&project=my%20proj%2Fx&cursor=a%2Bb"
    assert req.header("Authorization") == "Bearer " + API_KEY
    assert r.text == (row("ID", "NAME", "STATE", "STEP") + RULE +
                      row("a" * 17 + "\u2026", "0123456789", "failed", "12") +
                      row("r2", "a much lo\u2026", "running", "7") +
                      row("?", "?", "crashed", "0"))
    assert r.err == "\nMore results available \u2014 rerun with `--cursor 'it'\"'\"'s'`.\n"


# Names and states from the service are data: a line feed cannot forge a
# row, an escape sequence cannot clear the screen.
def test_outside_text_in_listings_is_made_visible(fake):
    evil = "x\n\x1b[2J"
    shown = "x\\n\\x1b[2J"
    fake.route("GET", "/v1/metadata/runs", {"body": {"data": [
        {"id": "id" + evil, "name": evil, "stop": {"kind": "finish", "payload": {"status": "ok" + evil}}}]}})
    fake.route("GET", "/v1/metadata/runs/r1", {"body": {"id": "r1", "name": "n" + evil, "metric_names": ["m" + evil]}})
    fake.route("GET", "/v1/metadata/projects", {"body": {"data": [{"name": "p" + evil}]}})
    cases = [
        (["get", "runs"], row("ID", "NAME", "STATE", "STEP") + RULE + row("id" + shown, shown, "ok" + shown, "0")),
        (["get", "run", "r1"], "Run: r1\n  Name:    n%s\n  State:   stale\n  Step:    0\n  Metrics: m%s\n"
         % (shown, shown)),
        (["get", "projects"], "p" + shown + "\n"),
    ]
    for args, want in cases:
        r = run(args, fake)
        assert r.status == 0, r.err
        assert r.text == want, args
        assert "\x1b" not in r.text + r.err


# A right-to-left override in a name would show the rest of the row
# reversed: it is printed as an escape, and a name cut for its column keeps
# the escape whole.
def test_bidi_override_in_names_is_shown_as_an_escape(fake):
    rlo = "\u202e"
    fake.route("GET", "/v1/metadata/runs", {"body": {"data": [
        {"id": "r1", "name": "ab" + rlo + "fdp.exe"},
        {"id": "r2", "name": rlo + "gp"},
        {"id": "r3" + rlo, "name": "txt.exe"}]}})
    fake.route("GET", "/v1/metadata/runs/r1", {"body": {"id": "r1", "name": rlo + "gpj.exe"}})
    fake.route("GET", "/v1/metadata/projects", {"body": {"data": [{"name": "team" + rlo + "ved"}]}})
    cases = [
        (["get", "runs"], row("ID", "NAME", "STATE", "STEP") + RULE +
         row("r1", "ab\u2026", "stale", "0") +
         row("r2", "\\u{202e}gp", "stale", "0") +
         row("r3\\u{202e}", "txt.exe", "stale", "0")),
        (["get", "run", "r1"], "Run: r1\n  Name:    \\u{202e}gpj.exe\n  State:   stale\n  Step:    0\n"),
        (["get", "projects"], "team\\u{202e}ved\n"),
    ]
    for args, want in cases:
        r = run(args, fake)
        assert r.status == 0, r.err
        assert r.text == want, args
        assert rlo not in r.text + r.err


@pytest.mark.parametrize("reply,out,err", [
    ({"data": [{"id": "r"}], "has_more": True}, None,
     "\nMore results available \u2014 rerun with a larger `--limit`.\n"),
    ({"data": [{"id": "r"}], "has_more": "yes", "cursor": "c"}, None, ""),
    ({"data": []}, "", "No runs found.\n"),
    ([{"id": "r"}], '[\n  {\n    "id": "r"\n  }\n]\n', ""),
    ({"data": {"id": "r"}}, '{\n  "data": {\n    "id": "r"\n  }\n}\n', ""),
])
def test_runs_hint_notice_and_fallbacks(fake, reply, out, err):
    fake.route("GET", "/v1/metadata/runs", {"body": reply})
    r = run(["get", "runs"], fake)
    assert r.status == 0
    assert fake.requests[0].raw_path.endswith("/v1/metadata/runs?limit=100")
    if out is not None:
        assert r.text == out
    assert r.err == err


def test_runs_json_is_the_whole_reply_without_hint(fake):
    reply = {"data": [{"id": "r", "x": 1.5, "big": 18446744073709551615}], "has_more": True, "cursor": "c"}
    fake.route("GET", "/v1/metadata/runs", {"body": reply})
    r = run(["get", "runs", "--format", "json"], fake)
    assert r.status == 0
    assert r.text == json.dumps(reply, indent=2) + "\n"
    assert r.err == ""


def test_projects_project_and_run(fake):
    fake.route("GET", "/v1/metadata/projects", {"body": [{"name": "alpha"}, {"name": 3}]})
    fake.route("GET", "/v1/metadata/projects/a~b_c%20d", {"body": {"_id": "p1"}})
    fake.route("GET", "/v1/metadata/runs/r%2F1", {"body": {
        "name": "n", "stop": {"kind": "finish", "payload": {"status": "killed"}}, "currentStep": 3,
        "metric_names": ["loss", 1, "acc"]}})
    r = run(["get", "projects"], fake)
    assert (r.status, r.text, r.err) == (0, "alpha\n?\n", "")
    r = run(["get", "project", "a~b_c d"], fake)
    assert (r.status, r.text) == (0, "Project: a~b_c d\n  Id:      p1\n")
    r = run(["get", "run", "r/1"], fake)
    assert (r.status, r.text) == (0, "Run: r/1\n  Name:    n\n  State:   killed\n  Step:    3\n"
                                     "  Metrics: loss, acc\n")
    paths = [q.raw_path for q in fake.requests]
    assert paths == ["/meta/v1/metadata/projects", "/meta/v1/metadata/projects/a~b_c%20d",
                     "/meta/v1/metadata/runs/r%2F1"]


def test_empty_projects_notice(fake):
    fake.route("GET", "/v1/metadata/projects", {"body": {"data": []}})
    r = run(["get", "projects"], fake)
    assert (r.status, r.text, r.err) == (0, "", "No projects found.\n")


def test_files_and_media(fake):
    fake.route("GET", "/v1/assets/runs/r1/files", {"body": {"data": [
        {"type": "log", "download_url": "http://x/1"}, {}]}})
    fake.route("GET", "/v1/assets/runs/r1/media", {"body": [
        {"step": -3, "media_type": "image", "key": "k" * 30, "download_url": "u"}, {"step": 12}]})
    r = run(["get", "files", "r1"], fake)
    assert r.text == "log http://x/1\nfile ?\n"
    r = run(["get", "media", "r1"], fake)
    media_row = "{:<8} {:<8} {:<20} {}\n".format
    assert r.text == (media_row("STEP", "TYPE", "KEY", "URL") + "-" * 80 + "\n" +
                      media_row("0", "image", "k" * 17 + "\u2026", "u") + media_row("12", "?", "?", "?"))
    assert [q.raw_path for q in fake.requests] == ["/a/b/v1/assets/runs/r1/files", "/a/b/v1/assets/runs/r1/media"]
    fake.reset()
    fake.route("GET", "/files", {"body": []})
    fake.route("GET", "/media", {"body": {"data": []}})
    assert run(["get", "files", "r 1"], fake).err == "No files found for run r 1.\n"
    assert run(["get", "media", "r 1"], fake).err == "No media found for run r 1.\n"


def test_assets_body_order_and_listing(fake):
    fake.route("POST", "/v1/assets/query", {"body": {
        "r2": {"files": [{"type": "log", "download_url": "f"}],
               "media": [{"step": 4, "key": "img", "media_type": "image", "download_url": "m"}]},
        "r1": {}}})
    r = run(["get", "assets", "--runs", "r1,r2", "--runs", "r3", "--types", "image", "--after-step", "10",
             "--format", "text"], fake)
    assert r.status == 0, r.err
    [req] = fake.requests
    assert req.raw_path == "/a/b/v1/assets/query"
    assert req.header("Content-Type") == "application/json"
    assert req.body == b'{"runs":["r1","r2","r3"],"types":["image"],"step_range":{"after":10}}'
    assert r.text == "r2\n  media step=4 key=img type=image m\n  file type=log f\nr1\n"
    fake.reset()
    fake.route("POST", "/v1/assets/query", {"body": {}})
    r = run(["get", "assets", "--runs", "r1", "--format", "text"], fake)
    assert fake.requests[0].body == b'{"runs":["r1"]}'
    assert (r.text, r.err) == ("", "No assets found.\n")
    r = run(["get", "assets", "--runs", "r1"], fake)
    assert (r.text, r.err) == ("{}\n", "")


@pytest.mark.parametrize("args", [["get", "files", ".."], ["get", "media", "."], ["get", "run", ""],
                                  ["get", "project", ".."]])
def test_dot_segments_are_refused_before_any_request(fake, args):
    r = run(args, fake)
    assert r.status == 1
    assert r.err.startswith("Error: \"Invalid ")
    assert fake.requests == []


def test_missing_key_fails_before_any_request(fake):
    r = run(["get", "runs"], fake, env={"VELMORA_API_KEY": None})
    assert r.status == 1
    assert r.err == ("Error: \"No API key found for host '127.0.0.1:1'. Set VELMORA_API_KEY or run "
                     "`velmora login`.\"\n")
    assert fake.requests == []


def test_usage_errors_exit_two_before_any_request(fake):
    for args in (["get"], ["get", "metrics"], ["get", "runs", "--format", "csv"]):
        r = run(args, fake)
        assert r.status == 2, args
    assert fake.requests == []


def test_export_wandb_asks_for_a_wandb_key_not_the_platform_one(fake):
    r = run(["export", "wandb", "--entity", "e", "--project", "p"], fake)
    assert (r.status, r.err) == (1, "Error: \"No W&B API key found. Provide --api-key, set WANDB_API_KEY, "
                                    "or configure ~/.netrc\"\n")
    assert fake.requests == []


# The key is a credential of this process, not a word the service's data may
# not hold: a run or a metric named like it (or, for a short key, with it as
# a word of its name) is shown as the service sent it.
@pytest.mark.parametrize("key", ["acc", "sweep-run-0001"])
def test_names_like_the_key_are_shown_whole(fake, key):
    names = [key, "val_" + key, "val_acc"]
    fake.route("GET", "/v1/metadata/runs", {"body": {"data": [{"id": "r1", "name": key}]}})
    fake.route("GET", "/v1/metadata/runs/r1", {"body": {"id": "r1", "name": key, "metric_names": names}})
    fake.route("POST", "/v1/metrics/summary", {"body": {"r1": {
        "metricNames": names, "latest_metrics": {n: 0.5 for n in names}}}})
    fake.route("POST", "/v1/metrics/query", {"body": {"data": [{"step": 1, "value": 0.5, "wall_time": key}]}})
    column = key if len(key) <= 10 else key[:9] + "\u2026"
    cases = [
        (["get", "runs"], row("r1", column, "stale", "0")),
        (["get", "runs", "--format", "json"], '"name": "%s"' % key),
        (["get", "run", "r1"],
         "  Name:    %s\n  State:   stale\n  Step:    0\n  Metrics: %s\n" % (key, ", ".join(names))),
        (["get", "metric-summary", "r1"], "".join("  %s: last=0.5\n" % n for n in names)),
        (["get", "metric", "r1", "val_" + key, "--resolution", "raw"], "Metric: val_%s (resolution: raw)\n" % key),
        (["get", "metric", "r1", "val_acc", "--resolution", "raw", "--format", "json"], '"wall_time": "%s"' % key),
    ]
    for args, shown in cases:
        r = run(args, fake, env={"VELMORA_API_KEY": key})
        assert r.status == 0, r.err
        assert shown in r.text, (args, r.text)
        assert "redacted" not in r.text + r.err
