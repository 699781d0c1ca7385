"""Inside a user namespace (`unshare -r` as an ordinary user, as rootless
containers run), root's devices and the links in `/dev` show as the
overflow uid: at an output name they count as root's, since only root
could have made them, and `-o /dev/null` or `-o /dev/stdout` is written.
Anywhere else that uid stays another user: root's link in a folder
everyone may write in is refused as before.

In a sticky folder the overflow uid is never the folder owner's either:
root's `/tmp` and another user's file in it both show as that uid, so a
file of that uid is refused as another user's file is outside (whoever
left it there would read the export), before anything is asked; the user's
own file is still replaced. In a namespace that does not map the user
(`unshare -U`) the user's own uid is the overflow uid too, and no file is
the user's by its uid: the file velmora makes for the data is its own by
what it is, so a new name in a shared folder is written, and nothing is
left beside it when the export fails."""
import os
import shutil
import stat
import subprocess
import tempfile

import pytest

import velmora_proc
from read_api_env import fake, module_fake, service_env  # noqa: F401 (fixtures)
from test_metric_output_shared_folders import put_file
from waiting import scaled

USER = 4101
OTHER = 4102
BODY = b"PAR1" + bytes(range(256)) * 16 + b"PAR1"
THEIRS = b"their own content"


@pytest.fixture(params=["-r", "-U"], ids=["unshare -r", "unshare -U"])
def namespace(request):
    """How the namespace maps the user: as its root, or not at all."""
    return request.param


@pytest.fixture
def user_home(namespace):
    """A home of the ordinary user velmora runs as; skipped where that user
    cannot make a user namespace."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None or shutil.which("unshare") is None:
        pytest.skip("needs root, setpriv and unshare to run velmora as an ordinary user in a namespace")
    probe = subprocess.run(["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "unshare", namespace,
                            "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("unprivileged user namespaces are not available here")
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        home = os.path.join(top, "home")
        os.mkdir(home)
        os.chown(home, USER, USER)
        yield top, home


def export_in_namespace(fake, home, target, namespace):
    """`export velmora -o TARGET` as the user in a namespace of their own,
    its standard output a pipe the user made (one of root's would be
    root's to open again); its status, output and errors."""
    env = velmora_proc.clean_env(home, service_env(fake))
    script = '{ "$0" "$@"; echo "status $?" >&2; } | cat'
    p = subprocess.run(["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "unshare", namespace,
                        "sh", "-c", script, velmora_proc.VELMORA_BIN, "export", "velmora", "r1", "-o", target],
                       env=env, cwd=home, stdin=subprocess.DEVNULL, capture_output=True, timeout=scaled(60))
    err = p.stderr.decode(errors="replace")
    head, _, status = err.rstrip("\n").rpartition("status ")
    return int(status), p.stdout, head


@pytest.mark.parametrize("target", ["/dev/null", "/dev/stdout"])
def test_a_device_or_a_link_in_dev_is_roots_inside_a_namespace(fake, namespace, user_home, target):
    if namespace == "-U" and target == "/dev/stdout":
        pytest.skip("the process's own descriptors show as the overflow uid too where the user is not mapped")
    fake.route("POST", "/v1/metrics/query", {"body": BODY})
    _, home = user_home
    status, out, err = export_in_namespace(fake, home, target, namespace)
    assert status == 0, err
    assert err.endswith(f"Wrote {len(BODY)} bytes to {target}\n"), err
    assert out == (BODY if target == "/dev/stdout" else b"")


def test_roots_link_elsewhere_stays_another_users_inside_a_namespace(fake, namespace, user_home):
    fake.route("POST", "/v1/metrics/query", {"body": BODY})
    top, home = user_home
    shared = os.path.join(top, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    link = os.path.join(shared, "out")
    os.symlink("/dev/null", link)
    status, _, err = export_in_namespace(fake, home, link, namespace)
    assert status != 0, err
    assert f"{link}: owned by another user (uid 65534)" in err, err
    assert fake.requests == []
    assert os.path.islink(link)


# Whose sticky folder, whose file in it (under a second name of theirs when
# linked), and what becomes of it under each namespace.
STICKY_CASES = [
    ("another user's file in root's folder", 0, OTHER, False, {"-r": "refused", "-U": "refused"}),
    ("another user's hard link in root's folder", 0, OTHER, True, {"-r": "refused", "-U": "refused"}),
    ("root's file in root's folder", 0, 0, False, {"-r": "refused", "-U": "refused"}),
    ("a user's file in their own folder", OTHER, OTHER, False, {"-r": "refused", "-U": "refused"}),
    ("the user's own file in root's folder", 0, USER, False, {"-r": "replaced", "-U": "refused"}),
]


@pytest.mark.parametrize("case,folder_owner,file_owner,linked,outcomes", STICKY_CASES,
                         ids=[c[0] for c in STICKY_CASES])
def test_a_file_in_a_sticky_folder_inside_a_namespace(fake, namespace, user_home, case, folder_owner, file_owner,
                                                      linked, outcomes):
    top, home = user_home
    folder = os.path.join(top, "sticky")
    os.mkdir(folder)
    os.chown(folder, folder_owner, folder_owner)
    os.chmod(folder, 0o1777)
    first = os.path.join(folder, "theirs.json")
    put_file(first, file_owner, THEIRS)
    target = os.path.join(folder, "results.json")
    if linked:
        os.link(first, target)
    else:
        os.rename(first, target)
    inode = os.stat(target).st_ino
    names = sorted(os.listdir(folder))
    fake.route("POST", "/v1/metrics/query", {"body": BODY})
    status, _, err = export_in_namespace(fake, home, target, namespace)
    if outcomes[namespace] == "refused":
        assert (status, err) == (1, "Exporting 1 run(s) in parquet format...\n"
                                    f'Error: "Failed to write {target}: Permission denied (os error 13)"\n'), err
        assert fake.requests == []
        st = os.stat(target)
        assert (st.st_ino, st.st_uid, st.st_nlink) == (inode, file_owner, 2 if linked else 1)
        assert open(target, "rb").read() == THEIRS
    else:
        assert (status, err) == (0, "Exporting 1 run(s) in parquet format...\n"
                                    f"Wrote {len(BODY)} bytes to {target}\n"), err
        st = os.stat(target)
        assert st.st_ino != inode and st.st_uid == USER
        assert open(target, "rb").read() == BODY
    assert sorted(os.listdir(folder)) == names


def _folder_put_at(path):
    """A reply that first puts root's folder at `path`, where velmora, its
    temporary file made, is about to put the data."""
    def handler(request):
        os.mkdir(path)
        return {"body": BODY}
    return handler


@pytest.mark.parametrize("folder_mode", [0o1777, 0o777], ids=["sticky folder", "folder everyone may write"])
@pytest.mark.parametrize("failure", [None, "cut", "folder"],
                         ids=["written", "the reply cut short", "a folder put at the name meanwhile"])
def test_a_new_name_in_a_shared_folder_inside_a_namespace(fake, namespace, user_home, failure, folder_mode):
    top, home = user_home
    folder = os.path.join(top, "shared")
    os.mkdir(folder)
    os.chmod(folder, folder_mode)
    target = os.path.join(folder, "out")
    if failure == "folder":
        fake.route("POST", "/v1/metrics/query", handler=_folder_put_at(target))
    else:
        fake.route("POST", "/v1/metrics/query", {"body": BODY, "cut_after": 100} if failure else {"body": BODY})
    status, _, err = export_in_namespace(fake, home, target, namespace)
    if failure is None:
        assert (status, err) == (0, f"Exporting 1 run(s) in parquet format...\nWrote {len(BODY)} bytes to {target}\n")
        umask = os.umask(0)
        os.umask(umask)
        st = os.stat(target)
        assert (st.st_uid, oct(stat.S_IMODE(st.st_mode))) == (USER, oct(0o666 & ~umask))
        assert open(target, "rb").read() == BODY
    else:
        assert status == 1, err
        if failure == "folder":
            assert f"{target}: owned by another user (uid 65534)" in err, err
    assert os.listdir(folder) == ([] if failure == "cut" else ["out"])
