"""Waiting in end-to-end tests for something another process does."""
import time


def wait_for(predicate, timeout=60.0, what="condition"):
    """The first truthy value of predicate(), polled until `timeout` seconds
    have passed; then an AssertionError naming `what`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)
