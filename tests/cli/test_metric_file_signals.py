"""A metric file being saved when Ctrl-C, SIGTERM, a closed terminal or
SIGKILL stops `export velmora` or `get ... -o`: nothing of the half-written
data stays beside the target, the previous file stays whole, and the process
still ends by that signal."""
import os
import signal
import subprocess
import tempfile

import pytest

import velmora_proc
from read_api_env import fake, module_fake, service_env  # noqa: F401 (fixtures)
from waiting import wait_for


def _filling(pid, folder, target):
    """velmora holds a file of `folder` other than the target open, with
    data in it: the data is on its way, named or not."""
    fds = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fds)
    except OSError:
        return False
    for n in names:
        try:
            where = os.readlink(os.path.join(fds, n))
            if (os.path.dirname(where) == os.path.realpath(folder) and os.path.basename(where) != os.path.basename(target)
                    and os.stat(os.path.join(fds, n)).st_size > 0):
                return True
        except OSError:
            continue
    return False


@pytest.mark.parametrize("args,target", [
    (["export", "velmora", "r1"], "metrics_export.parquet"),
    (["export", "velmora", "r1", "-o", "out/x.parquet"], "out/x.parquet"),
    (["get", "metrics", "--runs", "r1", "--format", "arrow", "-o", "m.arrow"], "m.arrow"),
])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL],
                         ids=["int", "term", "hup", "kill"])
def test_a_signal_while_the_file_fills_leaves_no_temporary_file(fake, args, target, sig):
    # Two MiB arrive at once, the rest never in the test's time.
    fake.route("POST", "/v1/metrics/query", {"chunks": [(b"a" * (2 << 20), 0), (b"b" * 16, 120)]})
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as workdir:
        folder = os.path.dirname(os.path.join(workdir, target))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(workdir, target), "wb") as f:
            f.write(b"previous")
        p = velmora_proc.spawn(args, home, env=service_env(fake), cwd=workdir, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: _filling(p.pid, folder, target), what="data in a file of the target's folder")
            p.send_signal(sig)
            _, err = p.communicate(timeout=30)
        finally:
            p.kill()
        assert p.returncode == -sig, err
        assert os.listdir(folder) == [os.path.basename(target)]
        assert open(os.path.join(workdir, target), "rb").read() == b"previous"


def test_the_data_on_its_way_is_readable_by_the_user_alone(fake):
    """Until it takes the target's name, the file that holds the data has
    no bits for anyone else, whatever the umask: it gets its own only then."""
    fake.route("POST", "/v1/metrics/query", {"chunks": [(b"a" * (2 << 20), 0), (b"b" * 16, 120)]})
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as workdir:
        p = velmora_proc.spawn(["export", "velmora", "r1", "-o", "x.parquet"], home, env=service_env(fake), cwd=workdir,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: _filling(p.pid, workdir, "x.parquet"), what="data in a file of the target's folder")
            modes = set()
            for n in os.listdir(f"/proc/{p.pid}/fd"):
                held = os.path.join(f"/proc/{p.pid}/fd", n)
                try:
                    if os.path.dirname(os.readlink(held)) == os.path.realpath(workdir):
                        modes.add(oct(os.stat(held).st_mode & 0o777))
                except OSError:
                    continue
            assert modes == {oct(0o600)}
        finally:
            p.kill()
            p.communicate(timeout=30)
