"""Metric data written into a folder others share. In a sticky folder (/tmp)
only a file's owner or the folder's may rename over it: the road is chosen
before anything is asked, from whose file and folder they are, as the user
who runs velmora (the `other_user` fixture) would meet them; the outcome
does not depend on the kernel's protected_regular, since velmora opens an
existing file without creating it. A file whose replacement is refused at
the end is written in place, and a file written in place whose data the
temporary folder cannot hold says that only a larger folder helps.

The user's own file of more than one name is replaced as a new name is:
the other names keep the old content and bits, which may be those of a
file of the user's that another user linked there. A file that would be
written in place must have one name: refused before anything is asked, or,
where the replacement is refused only at the end, then, with nothing left
of the new data."""
import os
import pwd
import shutil
import stat
import tempfile

import pytest

from read_api_env import fake, module_fake  # noqa: F401 (fixtures)
from test_metric_output_targets import _can_mount_tmpfs, run_as

NOBODY = 65534  # the third user, neither velmora's nor the folder's
PAYLOAD = b"PAR1" + bytes(range(256)) * 64 + b"PAR1"
NOTICE = "Exporting 1 run(s) in parquet format...\n"


@pytest.fixture
def shared(other_user):
    """The uid of the user who runs velmora, their home, and a folder of
    mode 1777 beside it (root's until a test gives it away)."""
    if shutil.which("setpriv") is None:
        pytest.skip("needs setpriv to run velmora as another user")
    uid = pwd.getpwnam(other_user).pw_uid
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        home, folder = os.path.join(top, "home"), os.path.join(top, "shared")
        os.mkdir(home)
        os.chown(home, uid, uid)
        os.mkdir(folder)
        os.chmod(folder, 0o1777)
        yield uid, home, folder


def put_file(path, owner, data=b"previous content", mode=0o666):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    return os.stat(path).st_ino


@pytest.mark.parametrize("folder_owner,file_owner,outcome", [
    # The folder owner's file: nobody else may rename over it, so the user
    # who may write it writes it where it lies.
    ("root", "root", "in place"),
    ("third", "third", "in place"),
    # Anyone else's: whoever left it there would read what went into it.
    ("root", "third", "refused"),
    ("third", "root", "refused"),
    # The user's own: replaced by a new file, as in any folder.
    ("root", "user", "replaced"),
])
def test_a_file_in_a_sticky_folder(fake, shared, folder_owner, file_owner, outcome):
    uid, home, folder = shared
    owners = {"root": 0, "third": NOBODY, "user": uid}
    os.chown(folder, owners[folder_owner], owners[folder_owner])
    target = os.path.join(folder, "shared.bin")
    inode = put_file(target, owners[file_owner])
    fake.route("POST", "/v1/metrics/query", {"body": PAYLOAD})
    status, err = run_as(["export", "velmora", "r1", "-o", target], fake, home, home, user=uid)
    if outcome == "refused":
        assert (status, err) == (1, NOTICE + f'Error: "Failed to write {target}: Permission denied (os error 13)"\n')
        assert fake.requests == []
        assert open(target, "rb").read() == b"previous content"
    else:
        assert (status, err) == (0, NOTICE + f"Wrote {len(PAYLOAD)} bytes to {target}\n")
        assert open(target, "rb").read() == PAYLOAD
        st = os.stat(target)
        if outcome == "in place":
            assert (st.st_ino, st.st_uid) == (inode, owners[file_owner])
        else:
            assert st.st_ino != inode and st.st_uid == uid
    assert os.listdir(folder) == ["shared.bin"]


def mounted_over(mounted, target):
    """The command prefix that mounts `mounted` over `target` in velmora's
    namespace alone: the file mounted stays."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"',
            str(mounted), str(target)]


@pytest.mark.skipif(not _can_mount_tmpfs(), reason="needs a mount namespace")
def test_a_file_mounted_over_its_name_is_written_in_place(fake, tmp_path):
    """Nothing can be renamed over a mount point: the file mounted there is
    written where it lies, once the data is complete."""
    mounted, target = tmp_path / "mounted.bin", tmp_path / "target.bin"
    mounted.write_bytes(b"previous content of the mounted file")
    target.write_bytes(b"hidden")
    fake.route("POST", "/v1/metrics/query", {"body": PAYLOAD})
    wrap = mounted_over(mounted, target)
    status, err = run_as(["export", "velmora", "r1", "-o", "target.bin"], fake, str(tmp_path), str(tmp_path),
                         wrap=wrap)
    assert (status, err) == (0, NOTICE + f"Wrote {len(PAYLOAD)} bytes to target.bin\n")
    assert mounted.read_bytes() == PAYLOAD
    assert target.read_bytes() == b"hidden"
    assert sorted(os.listdir(tmp_path)) == ["mounted.bin", "target.bin"]


@pytest.mark.skipif(not _can_mount_tmpfs(), reason="needs a mount namespace to make a small temporary folder")
@pytest.mark.parametrize("folder_mode", [pytest.param(0o555, id="folder not writable"),
                                         pytest.param(0o1777, id="sticky folder")])
def test_a_file_written_in_place_names_the_temporary_folder_when_it_is_too_small(fake, shared, folder_mode):
    """The data of a file written in place waits in the temporary folder:
    when that is too small, a file named with -o is no way around it."""
    uid, home, folder = shared
    os.chmod(folder, folder_mode)
    target = os.path.join(folder, "shared.bin")
    put_file(target, 0)
    fake.route("POST", "/v1/metrics/query", {"body": b"z" * (4 << 20)})
    with tempfile.TemporaryDirectory() as small:
        wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs -o size=1m,mode=1777 tmpfs "$0" && exec "$@"', small]
        status, err = run_as(["export", "velmora", "r1", "-o", target], fake, home, home, user=uid, wrap=wrap,
                             tmpdir=small)
    assert (status, err) == (1, NOTICE + f'Error: "No space left in {small} (TMPDIR) to hold the output until it is '
                                         'complete: set TMPDIR to a folder on a larger file system"\n')
    assert open(target, "rb").read() == b"previous content"


def _umask():
    umask = os.umask(0)
    os.umask(umask)
    return umask


@pytest.mark.parametrize("where", ["home", "shared"],
                         ids=["a second name in the user's home", "the user's file linked into a shared folder"])
def test_the_users_own_file_of_two_names_is_replaced_as_a_new_name_is(fake, shared, where):
    uid, home, folder = shared
    kept = os.path.join(home, "notes.json")
    put_file(kept, uid, b"mine", 0o640 if where == "home" else 0o666)
    target = os.path.join(home if where == "home" else folder, "out.bin")
    os.link(kept, target)
    fake.route("POST", "/v1/metrics/query", {"body": PAYLOAD})
    status, err = run_as(["export", "velmora", "r1", "-o", target], fake, home, home, user=uid)
    assert (status, err) == (0, NOTICE + f"Wrote {len(PAYLOAD)} bytes to {target}\n")
    st = os.stat(target)
    assert (st.st_uid, oct(stat.S_IMODE(st.st_mode)), st.st_nlink) == (uid, oct(0o666 & ~_umask()), 1)
    assert open(target, "rb").read() == PAYLOAD
    old = os.stat(kept)
    assert (oct(stat.S_IMODE(old.st_mode)), old.st_nlink) == (oct(0o640 if where == "home" else 0o666), 1)
    assert open(kept, "rb").read() == b"mine"


@pytest.mark.parametrize("folder_mode", [pytest.param(0o1777, id="the folder owner's file in a sticky folder"),
                                         pytest.param(0o555, id="a folder the user may not write")])
def test_a_file_written_in_place_with_two_names_is_refused_before_anything_is_asked(fake, shared, folder_mode):
    uid, home, folder = shared
    os.chmod(folder, folder_mode)
    target = os.path.join(folder, "shared.bin")
    second = os.path.join(os.path.dirname(folder), "second.bin")
    put_file(target, 0)
    os.link(target, second)
    fake.route("POST", "/v1/metrics/query", {"body": PAYLOAD})
    status, err = run_as(["export", "velmora", "r1", "-o", target], fake, home, home, user=uid)
    assert (status, err) == (1, NOTICE + f'Error: "{target}: it has 2 links"\n')
    assert fake.requests == []
    assert open(second, "rb").read() == b"previous content"
    assert os.listdir(folder) == ["shared.bin"]


@pytest.mark.skipif(not _can_mount_tmpfs(), reason="needs a mount namespace")
def test_a_file_of_two_names_mounted_over_its_name_is_not_written_in_place(fake, tmp_path):
    """The replacement refused at the end (a mount point) would write the
    file in place, where its other name would see the data: refused then,
    and the file made for the data is gone."""
    mounted, target = tmp_path / "mounted.bin", tmp_path / "target.bin"
    mounted.write_bytes(b"previous content of the mounted file")
    os.link(mounted, tmp_path / "mounted.b")
    target.write_bytes(b"hidden")
    fake.route("POST", "/v1/metrics/query", {"body": PAYLOAD})
    wrap = mounted_over(mounted, target)
    status, err = run_as(["export", "velmora", "r1", "-o", "target.bin"], fake, str(tmp_path), str(tmp_path),
                         wrap=wrap)
    assert (status, err) == (1, NOTICE + 'Error: "target.bin: it has 2 links"\n')
    assert mounted.read_bytes() == b"previous content of the mounted file"
    assert target.read_bytes() == b"hidden"
    assert sorted(os.listdir(tmp_path)) == ["mounted.b", "mounted.bin", "target.bin"]
