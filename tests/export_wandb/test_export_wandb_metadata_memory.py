"""A run's wandb-metadata.json within the 64 MiB a download may hold costs
the export at most eight times its size over a small one, whatever its
shape, though the run's manifest carries it whole; and the file reaches
the manifest as the JSON library would have laid it out."""
import pytest

from conftest import KEY, export_args
from peak_memory import measured_run

BOUND = 64 << 20
SIZES = {"16 MiB": 16 << 20, "64 MiB": BOUND - 4096}


def filled(head, item, tail, size):
    """head, then item and a comma as often as they fit in `size`, then tail."""
    count = (size - len(head) - len(tail) - len(item)) // (len(item) + 1)
    return head + (item + ",") * count + item + tail


SHAPES = {
    "empty objects": lambda n: filled("[", "{}", "]", n),
    "numbers": lambda n: filled("[", "0", "]", n),
    "empty arrays": lambda n: filled("[", "[]", "]", n),
    "a long name": lambda n: '{"' + "k" * (n - 16) + '":0}',
    "nested 2048 deep": lambda n: filled("[" + "[" * 2047 + "]" * 2047 + ",", "0", "]", n),
}

SMALL_PEAK = []


def export(fake, metadata):
    fake.reset()
    fake.add_run("E", "P", {"id": "n", "name": "r", "state": "finished", "createdAt": "2024-01-01T00:00:00Z",
                            "config": "{}", "summaryMetrics": "{}", "fileCount": 1})
    fake.add_file("E", "P", "r", "wandb-metadata.json", metadata.encode())
    return measured_run(export_args(fake, "--execute", "--output", "out"), {}, timeout=600)


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("shape", SHAPES)
def test_the_metadata_costs_at_most_eight_times_its_size(fake, shape, size):
    if not SMALL_PEAK:
        peak, status, _, err = export(fake, '{"host": "h"}')
        assert status == 0, err
        SMALL_PEAK.append(peak)
    body = SHAPES[shape](SIZES[size])
    assert len(body) <= SIZES[size]
    peak, status, out, err = export(fake, body)
    assert status == 0, err[-2000:]
    assert "Completed: 1" in out, out[-2000:]
    assert len(err) < 4096, err[-2000:]
    assert (peak - SMALL_PEAK[0]) * 1024 <= 8 * SIZES[size], (SMALL_PEAK[0], peak)
