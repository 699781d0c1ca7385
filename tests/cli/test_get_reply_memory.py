"""A listing's reply within the 16 MiB limit costs at most eight times the
limit over a small reply, whatever its shape: many small values, many empty
arrays or objects, nesting 2048 deep; as a table and as `--format json`."""
import pytest

from peak_memory import measured_stream
from read_api_env import fake, module_fake, service_env  # noqa: F401 (fixtures)

LIMIT = 16 << 20
ROOM = LIMIT - 4096  # a reply just within the limit


def filled(head, item, tail):
    """head, then item and a comma as often as they fit, then tail."""
    count = (ROOM - len(head) - len(tail)) // (len(item) + 1)
    return head + (item + ",") * count + item + tail


SHAPES = {
    "numbers": lambda: filled("[", "0", "]"),
    "empty arrays": lambda: filled("[", "[]", "]"),
    "empty objects": lambda: filled("[", "{}", "]"),
    # 2048 levels with the reply's own; the values beside it fill the rest.
    "nested 2048 deep": lambda: filled("[" + "[" * 2047 + "]" * 2047 + ",", "0", "]"),
}

FORMATS = {"table": [], "json": ["--format", "json"]}

SMALL_PEAKS = {}


def run(fake, args, body):
    fake.reset()
    fake.route("GET", "/v1/metadata/projects", {"body": body.encode()})
    return measured_stream(args, service_env(fake), "devnull")


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("form", FORMATS)
def test_a_listing_costs_at_most_eight_times_the_limit(fake, shape, form):
    args = ["get", "projects", *FORMATS[form]]
    if form not in SMALL_PEAKS:
        peak, status, err, _, _ = run(fake, args, '{"data":[{"name":"p"}]}')
        assert status == 0, err
        SMALL_PEAKS[form] = peak
    body = SHAPES[shape]()
    assert len(body) <= LIMIT
    peak, status, err, _, _ = run(fake, args, body)
    assert status == 0, err[-2000:]
    assert err == ""
    assert (peak - SMALL_PEAKS[form]) * 1024 <= 8 * LIMIT, (SMALL_PEAKS[form], peak)
