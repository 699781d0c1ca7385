"""A second Ctrl-C during `import wandb` ends the process at once with
status 1, even while a request is held by the service."""
import os
import signal
import subprocess
import time

import velmora_proc as vp
from test_import_wandb import Import
from waiting import wait_for


def test_second_ctrl_c_ends_at_once_with_status_1_while_a_request_hangs(tmp_path):
    imp = Import(str(tmp_path), "pipeline")
    try:
        # The first batch is held for far longer than the test waits.
        imp.ingest.script("/ingest/batch", {"delay": 60})
        err_path = os.path.join(str(tmp_path), "stderr.txt")
        with open(err_path, "wb") as err_file:
            p = vp.spawn(imp.args("--concurrency", "1"), imp.home, env=imp.env(), stdout=subprocess.PIPE,
                         stderr=err_file)
            try:
                wait_for(lambda: imp.ingest.requests_to("/ingest/batch"), what="the held batch")
                p.send_signal(signal.SIGINT)
                # Two signals sent at once may arrive as one: the second follows the notice.
                wait_for(lambda: b"Ctrl-C received" in open(err_path, "rb").read(), what="the notice")
                started = time.monotonic()
                p.send_signal(signal.SIGINT)
                out, _ = p.communicate(timeout=30)
            finally:
                p.kill()
        assert p.returncode == 1
        assert time.monotonic() - started < 10
        assert b"Cancelled by Ctrl-C" not in out
    finally:
        imp.close()
