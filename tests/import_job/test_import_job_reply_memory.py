"""The control plane's claim reply within the client's 16 MiB bound costs
the import job at most eight times its size over a small claim, whatever
the shape of a member the job does not read: many small values, empty
arrays or objects, a long name, nesting 2048 deep."""
import pytest

from peak_memory import measured_run

BOUND = 16 << 20


def filled(head, item, tail, size):
    """head, then item and a comma as often as they fit in `size`, then tail."""
    count = (size - len(head) - len(tail) - len(item)) // (len(item) + 1)
    return head + (item + ",") * count + item + tail


def claim_head(stack):
    return ('{"job":{"id":"job-1","config":{"entity":"E","projects":[],"includeMedia":false,'
            '"maxRunConcurrency":1}},"connection":{"wandb_api_key":"%s","wandb_base_url":"%s","wandb_entity":"E"},'
            '"ingest_base_url":"%s","org_id":"o","x":' % (stack.wandb_key, stack.wandb.url, stack.ingest.url))


# The arrays and objects open around the member's value: the claim itself.
SHAPES = {
    "numbers": lambda head, n: filled(head + "[", "0", "]}", n),
    "empty objects": lambda head, n: filled(head + "[", "{}", "]}", n),
    "empty arrays": lambda head, n: filled(head + "[", "[]", "]}", n),
    "a long name": lambda head, n: head + '{"' + "k" * (n - len(head) - 16) + '":0}}',
    "nested 2048 deep": lambda head, n: filled(head + "[" + "[" * 2046 + "]" * 2046 + ",", "0", "]}", n),
}

SMALL_PEAK = []


def claimed(stack, claim):
    stack.cp.reset()
    stack.add_job("job-1", claim=claim)
    return measured_run(stack.args("job-1"), stack.env(), timeout=600)


@pytest.mark.parametrize("shape", SHAPES)
def test_a_claim_costs_at_most_eight_times_its_size(stack, shape):
    head = claim_head(stack)
    if not SMALL_PEAK:
        peak, status, _, err = claimed(stack, head + "0}")
        assert status == 0, err[-2000:]
        SMALL_PEAK.append(peak)
    body = SHAPES[shape](head, BOUND - 4096)
    assert BOUND - 8192 <= len(body) <= BOUND - 4096
    peak, status, _, err = claimed(stack, body)
    assert status == 0, err[-2000:]
    assert (peak - SMALL_PEAK[0]) * 1024 <= 8 * BOUND, (SMALL_PEAK[0], peak)
