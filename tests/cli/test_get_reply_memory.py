"""A listing's or the metric summary's reply within the 16 MiB limit costs
at most eight times the limit over a small reply, whatever its shape: many
small values, many empty arrays or objects, nesting 2048 deep; as a table
and as `--format json`."""
import pytest

from peak_memory import measured_stream
from read_api_env import fake, module_fake, service_env  # noqa: F401 (fixtures)

LIMIT = 16 << 20
ROOM = LIMIT - 4096  # a reply just within the limit


def filled(head, item, tail):
    """head, then item and a comma as often as they fit, then tail."""
    count = (ROOM - len(head) - len(tail)) // (len(item) + 1)
    return head + (item + ",") * count + item + tail


# Each shape placed where a command reads it: (head, tail, the levels the
# head opens).
SHAPES = {
    "numbers": lambda head, tail, depth: filled(head + "[", "0", "]" + tail),
    "empty arrays": lambda head, tail, depth: filled(head + "[", "[]", "]" + tail),
    "empty objects": lambda head, tail, depth: filled(head + "[", "{}", "]" + tail),
    # 2048 levels with the reply's own; the values beside it fill the rest.
    "nested 2048 deep": lambda head, tail, depth: filled(
        head + "[" * (2048 - depth) + "]" * (2047 - depth) + ",", "0", "]" + tail),
}

# (arguments, method, path, the shape's head and tail, its depth there, a
# small reply)
COMMANDS = {
    "projects": (["get", "projects"], "GET", "/v1/metadata/projects", "", "", 0, '{"data":[{"name":"p"}]}'),
    # The run's entry, printed whole when it has no metric names.
    "metric summary": (["get", "metric-summary", "r1"], "POST", "/v1/metrics/summary", '{"r1":', "}", 1,
                       '{"r1":{"metric_names":["a"]}}'),
}

FORMATS = {"table": [], "json": ["--format", "json"]}

SMALL_PEAKS = {}


def run(fake, args, method, path, body):
    fake.reset()
    fake.route(method, path, {"body": body.encode()})
    return measured_stream(args, service_env(fake), "devnull")


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("form", FORMATS)
@pytest.mark.parametrize("command", COMMANDS)
def test_a_reply_costs_at_most_eight_times_the_limit(fake, command, shape, form):
    command_args, method, path, head, tail, depth, small = COMMANDS[command]
    args = [*command_args, *FORMATS[form]]
    if (command, form) not in SMALL_PEAKS:
        peak, status, err, _, _ = run(fake, args, method, path, small)
        assert status == 0, err
        SMALL_PEAKS[command, form] = peak
    body = SHAPES[shape](head, tail, depth)
    assert len(body) <= LIMIT
    peak, status, err, _, _ = run(fake, args, method, path, body)
    assert status == 0, err[-2000:]
    assert err == ""
    assert (peak - SMALL_PEAKS[command, form]) * 1024 <= 8 * LIMIT, (SMALL_PEAKS[command, form], peak)
