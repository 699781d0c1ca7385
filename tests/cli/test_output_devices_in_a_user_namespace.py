"""Inside a user namespace (`unshare -r` as an ordinary user, as rootless
containers run), root's devices and the links in `/dev` show as the
overflow uid: at an output name they count as root's, since only root
could have made them, and `-o /dev/null` or `-o /dev/stdout` is written.
Anywhere else that uid stays another user: root's link in a folder
everyone may write in is refused as before."""
import os
import shutil
import subprocess
import tempfile

import pytest

import velmora_proc
from read_api_env import fake, module_fake, service_env  # noqa: F401 (fixtures)
from waiting import scaled

USER = 4101
BODY = b"PAR1" + bytes(range(256)) * 16 + b"PAR1"


@pytest.fixture
def user_home():
    """A home of the ordinary user velmora runs as; skipped where that user
    cannot make a user namespace."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None or shutil.which("unshare") is None:
        pytest.skip("needs root, setpriv and unshare to run velmora as an ordinary user in a namespace")
    probe = subprocess.run(["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "unshare", "-r",
                            "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("unprivileged user namespaces are not available here")
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        home = os.path.join(top, "home")
        os.mkdir(home)
        os.chown(home, USER, USER)
        yield top, home


def export_in_namespace(fake, home, target):
    """`export velmora -o TARGET` as the user in a namespace of their own,
    its standard output a pipe the user made (one of root's would be
    root's to open again); its status, output and errors."""
    env = velmora_proc.clean_env(home, service_env(fake))
    script = '{ "$0" "$@"; echo "status $?" >&2; } | cat'
    p = subprocess.run(["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "unshare", "-r",
                        "sh", "-c", script, velmora_proc.VELMORA_BIN, "export", "velmora", "r1", "-o", target],
                       env=env, cwd=home, stdin=subprocess.DEVNULL, capture_output=True, timeout=scaled(60))
    err = p.stderr.decode(errors="replace")
    head, _, status = err.rstrip("\n").rpartition("status ")
    return int(status), p.stdout, head


@pytest.mark.parametrize("target", ["/dev/null", "/dev/stdout"])
def test_a_device_or_a_link_in_dev_is_roots_inside_a_namespace(fake, user_home, target):
    fake.route("POST", "/v1/metrics/query", {"body": BODY})
    _, home = user_home
    status, out, err = export_in_namespace(fake, home, target)
    assert status == 0, err
    assert err.endswith(f"Wrote {len(BODY)} bytes to {target}\n"), err
    assert out == (BODY if target == "/dev/stdout" else b"")


def test_roots_link_elsewhere_stays_another_users_inside_a_namespace(fake, user_home):
    fake.route("POST", "/v1/metrics/query", {"body": BODY})
    top, home = user_home
    shared = os.path.join(top, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    link = os.path.join(shared, "out")
    os.symlink("/dev/null", link)
    status, _, err = export_in_namespace(fake, home, link)
    assert status != 0, err
    assert f"{link}: owned by another user (uid 65534)" in err, err
    assert fake.requests == []
    assert os.path.islink(link)
