#!/usr/bin/python3
"""Read-API throughput beside its peers, in one run.

1. A large rendered payload (256 MiB by default) saved by
   `velmora export velmora -o FILE` beside `curl -o FILE` of the same request
   to the same fake: the time ratio, and velmora's peak resident memory
   relative to the payload.
2. `velmora get metrics` in JSON over many pages (200 x 5000 rows by default)
   beside a client in Python's standard library that does the same paging and
   prints the same pretty JSON: rows per second of each.

Goals: at least 0.8x curl's throughput with peak memory under 2x the payload;
at least 3x the Python client's rows per second.

    bench/read_api_bench.py [--binary build/velmora] [--mib 256] [--pages 200] [--rows 5000]
                            [--rounds 3] [--only download|paging]

Each round runs both sides one after the other; the ratios of the rounds are
printed as min / median / max, with the machine's load average.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "fakes"), os.path.join(HERE, "..", "tests", "support")]

import velmora_proc  # noqa: E402
from fake_read_api import FakeReadApi  # noqa: E402
from online_reporter_bench import PeakMemory  # noqa: E402

PYTHON_CLIENT = r'''
import json, sys, urllib.request
url, key = sys.argv[1], sys.argv[2]
body = {"runs": ["r1"], "format": "json"}
rows, seen = [], set()
while True:
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Authorization": "Bearer " + key, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        page = json.loads(r.read())
    data = page["data"]
    rows.extend(data)
    token = page.get("continuation")
    if token is None:
        break
    if not data or token in seen:
        sys.exit("pagination did not advance")
    seen.add(token)
    body["continuation"] = token
sys.stdout.write(json.dumps({"data": rows, "count": len(rows)}, indent=2) + "\n")
'''


def timed(cmd, env=None, cwd=None, stdout=subprocess.DEVNULL, watch=False):
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE)
    mem = PeakMemory(p.pid) if watch else None
    _, err = p.communicate()
    took = time.monotonic() - start
    peak_bytes = mem.stop() * 2**20 if mem else None
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({p.returncode}): {err.decode(errors='replace')}")
    return took, peak_bytes


def velmora_env(home, fake):
    return velmora_proc.clean_env(home, {"VELMORA_API_KEY": "k", "VELMORA_METRICS_URL": fake.url + "/m",
                                         "VELMORA_ASSETS_URL": fake.url + "/a", "VELMORA_METADATA_URL": fake.url})


def spread(values):
    """min / median / max of a few figures."""
    v = sorted(values)
    return f"min {v[0]:.2f}  median {statistics.median(v):.2f}  max {v[-1]:.2f}"


def load():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def bench_download(binary, mib, rounds):
    payload = os.urandom(1 << 20) * mib
    size = len(payload)
    ratios, peaks = [], []
    with FakeReadApi() as fake, tempfile.TemporaryDirectory() as d:
        fake.route("POST", "/v1/metrics/query", {"body": payload})
        url = fake.url + "/m/v1/metrics/query"
        body = json.dumps({"runs": ["r1"], "format": "parquet"})
        curl = ["curl", "-sS", "-f", "-o", os.path.join(d, "curl.bin"), "-X", "POST", "-H", "Authorization: Bearer k",
                "-H", "Content-Type: application/json", "--data", body, url]
        timed(curl)  # warm the page cache and the fake once
        for _ in range(rounds):
            # Both write over the file of the round before, as a repeated
            # export would.
            t_curl, _ = timed(curl)
            t_vel, peak = timed([binary, "export", "velmora", "r1", "-o", os.path.join(d, "velmora.bin")],
                                env=velmora_env(d, fake), cwd=d, watch=True)
            assert os.path.getsize(os.path.join(d, "velmora.bin")) == size
            ratios.append(t_curl / t_vel)
            peaks.append(peak / size)
            print(f"download {mib} MiB: curl {t_curl:.2f} s ({size / t_curl / 2**20:.0f} MiB/s), "
                  f"velmora {t_vel:.2f} s ({size / t_vel / 2**20:.0f} MiB/s), "
                  f"peak {peak / 2**20:.0f} MiB; {load()}", flush=True)
    print(f"  throughput vs curl (curl's time / velmora's, goal >= 0.8): {spread(ratios)}")
    print(f"  velmora peak memory / payload (goal < 2): {spread(peaks)}", flush=True)


def make_pages(pages, rows):
    out, step = {}, 0
    for i in range(pages):
        data = []
        for _ in range(rows):
            data.append({"run_id": "r1", "metric": "train/loss", "step": step, "value": step * 0.001 + 0.5,
                         "wall_time": "2026-12-14T12:00:00.000Z"})
            step += 1
        token = f"c{i + 1}" if i + 1 < pages else None
        out[None if i == 0 else f"c{i}"] = {"body": json.dumps({"data": data, "continuation": token}).encode()}
    return out


def bench_paging(binary, pages, rows, rounds):
    total = pages * rows
    ratios = []
    with FakeReadApi() as fake, tempfile.TemporaryDirectory() as d:
        fake.route("POST", "/v1/metrics/query", pages=make_pages(pages, rows))
        for _ in range(rounds):
            t_py, _ = timed([sys.executable, "-c", PYTHON_CLIENT, fake.url + "/m/v1/metrics/query", "k"])
            t_vel, _ = timed([binary, "get", "metrics", "--runs", "r1"], env=velmora_env(d, fake), cwd=d)
            ratios.append(t_py / t_vel)
            print(f"paging {pages} x {rows} rows: python {total / t_py:,.0f} rows/s ({t_py:.2f} s), "
                  f"velmora {total / t_vel:,.0f} rows/s ({t_vel:.2f} s); {load()}", flush=True)
    print(f"  rows per second, velmora / python (goal >= 3): {spread(ratios)}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=velmora_proc.VELMORA_BIN)
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--pages", type=int, default=200)
    ap.add_argument("--rows", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", choices=["download", "paging"])
    args = ap.parse_args()
    print(f"{os.cpu_count()} cores; {load()}", flush=True)
    if args.only != "paging":
        bench_download(os.path.abspath(args.binary), args.mib, args.rounds)
    if args.only != "download":
        bench_paging(os.path.abspath(args.binary), args.pages, args.rows, args.rounds)


if __name__ == "__main__":
    main()
