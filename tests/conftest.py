import os
import shutil
import subprocess
import sys
import uuid

import pytest

# Shared helpers (tests/support) and fakes (tests/fakes) import by name.
here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, "support"))
sys.path.insert(0, os.path.join(here, "fakes"))


@pytest.fixture
def other_user():
    """A throwaway second local account, for what another user of the same
    machine could do; removed afterwards."""
    if os.geteuid() != 0:
        pytest.skip("creating a second local user needs root")
    if not shutil.which("useradd") or not shutil.which("runuser"):
        pytest.skip("useradd or runuser is not installed")
    name = "vt" + uuid.uuid4().hex[:10]
    r = subprocess.run(["useradd", "--no-create-home", "--shell", "/bin/sh", name], capture_output=True)
    if r.returncode != 0:
        pytest.skip(f"could not create a second user: {r.stderr.decode().strip()}")
    try:
        yield name
    finally:
        subprocess.run(["userdel", name], capture_output=True)
