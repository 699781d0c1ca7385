"""A `velmora sync` stopped with a batch out: the fake ingest service applies
the batch after `answered` answered ones and holds its reply, and only then
is the sync sent its signal, so that it ends at exactly that state."""
import signal
import subprocess

import velmora_proc
from waiting import scaled, wait_for


def stopped_sync(home, fake, run_dir, ending, answered=0, env=None, timeout=30):
    """`velmora sync RUN_DIR` with `env`, stopped by the signal named
    `ending` once its batch after `answered` answered ones is applied and
    held without a reply."""
    held = len(fake.held)
    fake.script("/ingest/batch", *([{"apply": True}] * answered), {"hold": True})
    proc = velmora_proc.spawn(["sync", run_dir], home=home, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: len(fake.held) > held, timeout=timeout, what="the sync's batch applied and held")
        proc.send_signal(getattr(signal, ending))
        proc.wait(timeout=scaled(timeout))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    fake.clear_scripts()
