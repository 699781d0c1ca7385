"""The fake Convex backend checked against the official Convex client."""
import json
import os
import queue
import subprocess
import threading

from fake_convex import FakeConvex, GET, LIST, run_record
from velmora_proc import SOURCE_DIR

ORACLE = os.path.join(SOURCE_DIR, "tests", "oracle")


def test_official_client_subscribes_sees_changes_errors_and_queries():
    with FakeConvex() as fake:
        fake.set_runs([run_record("r1", currentStep=1)])
        p = subprocess.Popen(["node", "convex_client_check.mjs", fake.url, "key1"], cwd=ORACLE,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out = queue.Queue()
        threading.Thread(target=lambda: [out.put(l) for l in p.stdout], daemon=True).start()

        def next_msg():
            return json.loads(out.get(timeout=20))
        try:
            first = {}
            while len(first) < 2:
                m = next_msg()
                first[m["fn"]] = m
            assert [r["externalId"] for r in first["list"]["value"]] == ["r1"]
            assert first["get"]["value"]["currentStep"] == 1

            fake.update_run("r1", currentStep=2)
            changed = {}
            while len(changed) < 2:
                m = next_msg()
                changed[m["fn"]] = m
            assert changed["list"]["value"][0]["currentStep"] == 2
            assert changed["get"]["value"]["currentStep"] == 2

            fake.fail_query(GET, "no such run", data={"code": "NOT_FOUND"})
            m = next_msg()
            assert m["fn"] == "get" and "no such run" in m["error"]
            assert m["data"] == {"code": "NOT_FOUND"}

            p.stdin.write("http\n")
            p.stdin.flush()
            listed = next_msg()
            assert listed["http"] == "list" and listed["value"][0]["externalId"] == "r1"
            failed = next_msg()
            assert failed["http"] == "get" and "no such run" in failed["error"]
            assert failed["data"] == {"code": "NOT_FOUND"}
            assert p.wait(timeout=20) == 0, p.stderr.read()
        finally:
            if p.poll() is None:
                p.kill()
        assert fake.queries(LIST) == [[{"apiKey": "key1", "limit": 500}]]
        assert [m["type"] for _, m in fake.messages][0] == "Connect"
