"""Waiting in end-to-end tests for something another process does.

Deadlines here are limits for a stuck run, not expectations of speed: a
sanitized binary on a small busy machine is many times slower than a plain
one on an idle machine. VELMORA_TEST_TIME_FACTOR (set by scripts/test for the
sanitizer build) stretches every such limit; it is read only here."""
import os
import time


def _factor():
    try:
        value = float(os.environ.get("VELMORA_TEST_TIME_FACTOR") or 1)
    except ValueError:
        return 1.0
    return value if value >= 1 else 1.0


TIME_FACTOR = _factor()


def scaled(seconds):
    """A limit of `seconds` on an idle machine, stretched for this one."""
    return seconds * TIME_FACTOR


def wait_for(predicate, timeout=60.0, what="condition"):
    """The first truthy value of predicate(), polled until `timeout` (scaled)
    seconds have passed; then an AssertionError naming `what`."""
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)
