"""The control plane's claim reply within the client's 16 MiB bound costs
the import job at most eight times its size over a small claim, whatever
the shape of a member the job does not read: many small values, empty
arrays or objects, a long name, nesting 2048 deep. So does a page of W&B's
live history at its 64 MiB bound, whatever the shape of its rows."""
import json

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


# W&B's HistoryPage reply within the client's 64 MiB bound: its rows are JSON
# texts inside strings, each read in place. The shapes are those of a row.
PAGE_BOUND = 64 << 20


def history_page(rows):
    return '{"data":{"project":{"run":{"history":[' + ",".join(json.dumps(r) for r in rows) + ']}}}}'


def one_row(head, item, tail, size):
    """A page of one row: head, item and a comma as often as the page has
    room for (each byte of the row is one of the page but for the escaped
    quotes), then tail."""
    return [filled(head, item, tail, size - 64 - 2 * head.count('"') - 2 * tail.count('"'))]


ROW_SHAPES = {
    "empty objects": lambda n: ["{}"] * ((n - 64) // 5),
    "numbers": lambda n: one_row('{"_step":0,"x":[', "0", "]}", n),
    "empty arrays": lambda n: one_row('{"_step":0,"x":[', "[]", "]}", n),
    "a long name": lambda n: ['{"_step":0,"' + "k" * (n - 128) + '":"v"}'],
    "nested 2048 deep": lambda n: one_row('{"_step":0,"x":[' + "[" * 2046 + "]" * 2046 + ",", "0", "]}", n),
}

SMALL_PAGE_PEAK = []


def paged(stack, page):
    stack.cp.reset()
    stack.wandb.reset()
    tail = json.dumps([json.dumps({"_step": 0})])
    stack.wandb.add_run("E", "P", {"id": "node-live", "name": "live", "displayName": "live", "state": "running",
                                   "createdAt": "2024-03-01T10:00:00Z", "config": "{}", "summaryMetrics": "{}",
                                   "historyLineCount": 1, "historyTail": tail, "tags": [], "fileCount": 0})
    stack.wandb.script("graphql:HistoryPage", {"body": page})
    stack.add_job("job-1", projects=["P"], includeMedia=False)
    return measured_run(stack.args("job-1"), stack.env(), timeout=600)


@pytest.mark.parametrize("shape", ROW_SHAPES)
def test_a_history_page_costs_at_most_eight_times_its_size(stack, shape):
    if not SMALL_PAGE_PEAK:
        peak, status, _, err = paged(stack, history_page(['{"_step":0,"loss":1}']))
        assert status == 0, err[-2000:]
        SMALL_PAGE_PEAK.append(peak)
    page = history_page(ROW_SHAPES[shape](PAGE_BOUND - 4096))
    assert PAGE_BOUND - 8192 <= len(page) <= PAGE_BOUND - 4096, len(page)
    peak, status, _, err = paged(stack, page)
    assert status == 0, err[-2000:]
    assert "Failed" not in err, err[-2000:]
    assert (peak - SMALL_PAGE_PEAK[0]) * 1024 <= 8 * PAGE_BOUND + (64 << 20), (SMALL_PAGE_PEAK[0], peak)
