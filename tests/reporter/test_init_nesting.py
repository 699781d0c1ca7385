"""The reporter against an /ingest/init reply nested deep: one nested past
2048 levels fails that init as a malformed reply does, and the init is tried
again; one nested within the bound registers the run as any other."""
import os

import pytest

from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import read_text, run_file, start, wait_for

RUN_ID = "abcd1234"


def init_reply(levels):
    """A good reply with an unknown member nested `levels` deep in it, and
    members after it (the fifth made ordered_json copy it, level by level)."""
    return ('{"ok":true,"generation":1,"x":%s,"externalId":"e1","storageKey":"sk-%s"}'
            % ("[" * (levels - 1) + "]" * (levels - 1), RUN_ID))


@pytest.mark.parametrize("levels,refused", [(100000, True), (2048, False)])
def test_init_reply_nested_deep(home, fake, levels, refused):
    fake.script("/ingest/init", {"status": 200, "body": init_reply(levels)})
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"})
    sim.init(project="p", name="n", metric_names=["loss"])
    sim.metrics(1, [0.5])
    # A failed init is tried again on the flush interval.
    wait_for(lambda: read_text(run_file(sim, "init.status")).startswith('{"ok":true')
             if os.path.exists(run_file(sim, "init.status")) else False, what="the run registered")
    wait_for(lambda: fake.datapoints, what="the row sent")
    sim.stop()
    sim.close_socket()
    assert sim.wait() == 0, sim.debug_log()[-3000:]
    errors_log = os.path.join(sim.run_dir, "logs", "errors.log")
    errors = read_text(errors_log) if os.path.exists(errors_log) else ""
    inits = len(fake.requests_to("/ingest/init"))
    if refused:
        assert ("\tinit failed: Invalid /ingest/init response: error decoding response body: "
                "JSON nested deeper than 2048 levels\n") in errors
        assert inits == 2
    else:
        assert "init failed" not in errors
        assert inits == 1
