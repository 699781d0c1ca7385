"""Metric data in flat memory, whatever its destination: standard output (a
pipe), /dev/null, or paged JSON shown pretty, in many pages or one. A query many times larger than
a small one may cost velmora no more than a small margin of memory beyond
the small one's, and every byte still arrives, after the complete reply."""
import hashlib
import json

import pytest

from peak_memory import measured_stream
from read_api_env import fake, module_fake, service_env  # noqa: F401 (fixtures)

# What the large query may hold beyond the small one: buffers and the
# allocator's slack, far below the tens of MiB of data.
MARGIN_KIB = 16 * 1024

RAW_MIB = 64
PAGE_ROWS = 8000
PAGES = 40  # 320000 rows: about 50 MiB of pretty JSON, 34 MiB compact


# A row as the service sends it and as compact JSON shows it, and as a JSON
# writer with a two-space indent lays it out as an element of "data".
COMPACT_ROW = ('{{"run_id":"r1","metric":"train/loss","step":{0},"value":{1},'
               '"wall_time":"2026-12-14T12:00:00.000Z"}}')
PRETTY_ROW = ('\n    {{\n      "run_id": "r1",\n      "metric": "train/loss",\n      "step": {0},\n'
              '      "value": {1},\n      "wall_time": "2026-12-14T12:00:00.000Z"\n    }}')


class Pages:
    """The fake's `count` pages of the same `rows` rows, with the digest and
    length of the document velmora makes of them."""

    def __init__(self, count, pretty, rows=PAGE_ROWS):
        sent = ",".join(COMPACT_ROW.format(s, s * 7) for s in range(rows))
        shown = (",".join(PRETTY_ROW.format(s, s * 7) for s in range(rows)) if pretty else sent).encode()
        self.replies = {}
        for i in range(count):
            token = json.dumps(f"c{i + 1}" if i + 1 < count else None)
            self.replies[None if i == 0 else f"c{i}"] = {"body": f'{{"data":[{sent}],"continuation":{token}}}'}
        n = count * rows
        head, tail = ('{\n  "data": [', f'\n  ],\n  "count": {n}\n}}\n') if pretty else ('{"data":[', f'],"count":{n}}}')
        digest = hashlib.sha256(head.encode())
        for i in range(count):
            digest.update(b"," + shown if i > 0 else shown)
        digest.update(tail.encode())
        self.digest = digest.hexdigest()
        self.size = len(head) + count * len(shown) + (count - 1) + len(tail)

    def serve(self, fake):
        fake.route("POST", "/v1/metrics/query", pages=self.replies)


class Raw:
    """One rendered reply of `mib` MiB, its digest and length."""

    def __init__(self, mib):
        self.body = bytes(range(256)) * (4096 * mib)
        self.digest, self.size = hashlib.sha256(self.body).hexdigest(), len(self.body)

    def serve(self, fake):
        fake.route("POST", "/v1/metrics/query", {"body": self.body})


def measured_run(args, fake, stdout_kind):
    """velmora's peak resident KiB, its exit status, stderr, and the digest and
    length of what reached its standard output."""
    return measured_stream(args, service_env(fake), stdout_kind)


@pytest.mark.parametrize("args,stdout_kind,small,large", [
    (["export", "velmora", "r1", "-o", "-"], "pipe", lambda: Raw(1), lambda: Raw(RAW_MIB)),
    (["export", "velmora", "r1", "-o", "/dev/null"], "devnull", lambda: Raw(1), lambda: Raw(RAW_MIB)),
    (["get", "metrics", "--runs", "r1", "--format", "csv"], "pipe", lambda: Raw(1), lambda: Raw(RAW_MIB)),
    (["get", "metrics", "--runs", "r1"], "pipe", lambda: Pages(2, True), lambda: Pages(PAGES, True)),
    (["export", "velmora", "r1", "--format", "json", "-o", "-"], "pipe",
     lambda: Pages(2, False), lambda: Pages(PAGES, False)),
    # The same rows in a single page: memory holds a row of it at a time.
    (["get", "metrics", "--runs", "r1"], "pipe", lambda: Pages(2, True), lambda: Pages(1, True, PAGES * PAGE_ROWS)),
])
def test_memory_stays_flat_as_the_data_grows(fake, args, stdout_kind, small, large):
    peaks = {}
    for name, make in (("small", small), ("large", large)):
        data = make()
        fake.reset()
        data.serve(fake)
        peak, status, err, digest, size = measured_run(args, fake, stdout_kind)
        assert status == 0, err
        if stdout_kind == "pipe":
            assert (size, digest) == (data.size, data.digest), name
        else:
            assert err.endswith(f"Wrote {data.size} bytes to /dev/null\n"), err
        peaks[name] = peak
    assert peaks["large"] - peaks["small"] < MARGIN_KIB, peaks


class SeriesPages:
    """`count` pages of about 3 MB of one metric's rows, and the digest and
    length of what `get metric` shows of them: JSON ("json") or the table
    ("text"). Each point carries many small values, the shape a tree holds
    at the greatest cost for its text."""

    ROWS = 7500  # about 3 MB a page
    SMALL = 100

    def __init__(self, count, shown):
        self.replies = {}
        head = {"json": '{\n  "metric": "train/loss",\n  "resolution": "raw",\n  "datapoints": [',
                "text": ("Metric: train/loss (resolution: raw)\nSTEP       VALUE           WALL_TIME\n"
                         + "-" * 45 + "\n")}[shown]
        small = "[" + ",".join(["{}"] * self.SMALL) + "]"
        digest, self.size = hashlib.sha256(head.encode()), len(head)
        for i in range(count):
            steps = range(i * self.ROWS, (i + 1) * self.ROWS)
            rows = ",".join(COMPACT_ROW.format(s, s / 4)[:-1] + ',"max_value":' + small + "}" for s in steps)
            token = json.dumps(f"c{i + 1}" if i + 1 < count else None)
            self.replies[None if i == 0 else f"c{i}"] = {"body": f'{{"data":[{rows}],"continuation":{token}}}'}
            if shown == "json":
                piece = ",".join("\n    " + json.dumps({"step": s, "value": s / 4, "wall_time": "2026-12-14T12:00:00.000Z",
                                                         "max_value": [{}] * self.SMALL}, indent=2).replace("\n", "\n    ")
                                 for s in steps)
                piece = ("," if i > 0 else "") + piece
            else:
                piece = "".join("{:<10} {:<15} 2026-12-14T12:00:00.000Z\n".format(s, "%.6f" % (s / 4)) for s in steps)
            digest.update(piece.encode())
            self.size += len(piece.encode())
        self.tail = "\n  ]\n}" if shown == "json" else ""
        self.digest = digest
        self.points = count * self.ROWS

    def shown(self, newline):
        """The digest and length with the end of the JSON, and its line end."""
        digest = self.digest.copy()
        tail = self.tail + ("\n" if newline and self.tail else "")
        digest.update(tail.encode())
        return digest.hexdigest(), self.size + len(tail)

    def serve(self, fake):
        fake.route("POST", "/v1/metrics/query", pages=self.replies)


@pytest.mark.parametrize("shown,output", [("text", None), ("json", None), ("json", "file")])
def test_a_metric_series_stays_flat_as_its_pages_grow(fake, shown, output, tmp_path):
    # Eight pages may cost at most twice what two do: the points wait in the
    # output's file, never in memory.
    peaks = {}
    for pages in (2, 8):
        data = SeriesPages(pages, shown)
        fake.reset()
        data.serve(fake)
        args = ["get", "metric", "r1", "train/loss", "--resolution", "raw"]
        if shown == "json":
            args += ["--format", "json"]
        target = tmp_path / f"series{pages}.json"
        if output:
            args += ["-o", str(target)]
        peak, status, err, digest, size = measured_run(args, fake, "pipe")
        assert status == 0, err
        if output:
            body = target.read_bytes()
            digest, size = hashlib.sha256(body).hexdigest(), len(body)
            assert err == f"Wrote {size} bytes to {target}\n"
        elif shown == "text":
            assert err == f"\n{data.points} datapoints\n"
        assert (digest, size) == data.shown(newline=not output), pages
        peaks[pages] = peak
    assert peaks[8] <= 2 * peaks[2], peaks
