"""Runs part of a test inside a network namespace of its own, where only
loopback exists: for tests that name a non-loopback address, so that even a
missing check in velmora cannot reach anything off this machine.

    result = own_network.run(scenario, arg)

`scenario` runs on a thread that first leaves the test's network namespace
(unshare(CLONE_NEWNET), then loopback up). Fakes it starts listen inside,
and every process it starts (velmora included) lives inside too, as a child
of that thread. Its return value, or its exception, comes back to the
caller. Without the right to make a namespace the test is skipped."""
import ctypes
import os
import shutil
import subprocess
import threading

import pytest

CLONE_NEWNET = 0x40000000


def _enter_own_network():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        code = ctypes.get_errno()
        pytest.skip("no network namespace of its own for this test: unshare: %s" % os.strerror(code))
    ip = shutil.which("ip") or "/usr/sbin/ip"
    if not os.path.exists(ip):
        pytest.skip("no network namespace of its own for this test: `ip` is not installed")
    subprocess.run([ip, "link", "set", "lo", "up"], check=True)


def add_address(address):
    """Gives loopback one more address (inside a scenario only), so that a
    fake can listen where a host off this machine would be."""
    ip = shutil.which("ip") or "/usr/sbin/ip"
    subprocess.run([ip, "addr", "add", address + "/32", "dev", "lo"], check=True)


def run(scenario, *args, **kwargs):
    outcome = {}

    def body():
        try:
            _enter_own_network()
            outcome["value"] = scenario(*args, **kwargs)
        except BaseException as e:  # pytest's skip and assertion errors too
            outcome["error"] = e

    t = threading.Thread(target=body, name="own-network")
    t.start()
    t.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")

