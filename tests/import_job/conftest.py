"""The `stack` fixture of the import job's end-to-end tests."""
import pytest

from import_job_stack import Stack


@pytest.fixture
def stack():
    s = Stack()
    try:
        yield s
    finally:
        s.stop()
