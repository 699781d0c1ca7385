"""What the sync tests share: the fake ingest service each test syncs to."""
import pytest

from fake_ingest import FakeIngest


@pytest.fixture
def fake():
    with FakeIngest() as f:
        yield f
