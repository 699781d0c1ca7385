"""A metric file being saved when Ctrl-C, SIGTERM or a closed terminal
stops `export velmora` or `get ... -o`: the half-written temporary file
beside the target goes, the previous file stays whole, and the process
still ends by that signal."""
import os
import signal
import subprocess
import tempfile

import pytest

import velmora_proc
from read_api_env import fake, module_fake, service_env  # noqa: F401 (fixtures)
from waiting import wait_for


@pytest.mark.parametrize("args,target", [
    (["export", "velmora", "r1"], "metrics_export.parquet"),
    (["export", "velmora", "r1", "-o", "out/x.parquet"], "out/x.parquet"),
    (["get", "metrics", "--runs", "r1", "--format", "arrow", "-o", "m.arrow"], "m.arrow"),
])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["int", "term", "hup"])
def test_a_signal_while_the_file_fills_leaves_no_temporary_file(fake, args, target, sig):
    # The first MiB arrives at once, the rest never in the test's time.
    fake.route("POST", "/v1/metrics/query", {"chunks": [(b"a" * (1 << 20), 0), (b"b" * 16, 120)]})
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as workdir:
        folder = os.path.dirname(os.path.join(workdir, target))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(workdir, target), "wb") as f:
            f.write(b"previous")
        p = velmora_proc.spawn(args, home, env=service_env(fake), cwd=workdir, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            def temp_filled():
                return [n for n in os.listdir(folder)
                        if n.startswith(".") and os.path.getsize(os.path.join(folder, n)) > 0]
            wait_for(temp_filled, what="the temporary file")
            p.send_signal(sig)
            _, err = p.communicate(timeout=30)
        finally:
            p.kill()
        assert p.returncode == -sig, err
        assert os.listdir(folder) == [os.path.basename(target)]
        assert open(os.path.join(workdir, target), "rb").read() == b"previous"
