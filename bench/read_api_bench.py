#!/usr/bin/python3
"""Read-API throughput beside its peers, in one run.

1. A large rendered payload (256 MiB by default) taken by
   `velmora export velmora` to each destination beside curl taking the same
   request from the same fake to the same place: a file (`-o FILE`),
   /dev/null (`-o /dev/null`) and a pipe (`-o -`, read and dropped by this
   script): the time ratio, and velmora's peak resident memory relative to
   the payload.
2. `velmora get metrics` in JSON over many pages (200 x 5000 rows by default)
   beside two peers that do the same paging and print the rows pretty: curl
   piped to jq (one curl and one jq per page, jq also reading the page's
   continuation), and a client in Python's standard library: rows per second
   of each, and velmora's peak resident memory.
3. `velmora get metrics` in JSON over a single page of 128 MiB (about 1.2M
   ordinary rows): velmora's peak resident memory, and its output checked
   against the document the page makes.

Goals: at least 0.8x curl's throughput to every destination, with peak memory
under 1/8 of the payload; at least 3x the Python client's rows per second, at
least 1x curl and jq's, with peak memory that does not grow with the rows
(under 64 MiB), and the same limit for the single large page: memory holds a
row of a page at a time, never the page.

With `--peer PEER_BINARY`, the paging is measured instead against another
build of velmora: the two take the same pages in turn (the order switches
each round), pinned to the same two cores when `taskset` is there (`--cpus`,
default "0,1"), and the median of the rounds' ratios of this binary's time
to the peer's is printed, of the wall clock and of the processor time.

    bench/read_api_bench.py [--binary build/velmora] [--mib 256] [--pages 200] [--rows 5000]
                            [--page-mib 128] [--rounds 3] [--only download|paging|page]
                            [--peer PEER_BINARY [--cpus 0,1]]

Each round runs both sides one after the other; the ratios of the rounds are
printed as min / median / max, with the machine's load average.
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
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

# curl piped to jq, a page at a time: jq prints the page's rows pretty and
# hands the continuation back on its standard error.
CURL_JQ_CLIENT = r'''
set -eo pipefail
url=$1 key=$2 tokfile=$3
base='"runs":["r1"],"format":"json"'
body="{$base}"
declare -A seen
while :; do
    curl -sS -f -X POST -H "Authorization: Bearer $key" -H "Content-Type: application/json" --data "$body" "$url" \
        | jq --indent 2 '(.continuation // "" | stderr | empty), .data[]' 2> "$tokfile"
    token=$(<"$tokfile")
    token=${token#\"}; token=${token%\"}
    [ -n "$token" ] || break
    [ -z "${seen[$token]}" ] || { echo "pagination did not advance" >&2; exit 1; }
    seen[$token]=1
    body="{$base,\"continuation\":\"$token\"}"
done
'''


def drop(stream):
    with open(os.devnull, "wb") as sink:
        shutil.copyfileobj(stream, sink, 1 << 20)


def timed(cmd, env=None, cwd=None, stdout=subprocess.DEVNULL, watch=False):
    """Wall time and (with `watch`) peak resident bytes of one command; a
    standard output of "pipe" is read and dropped here as it comes."""
    start = time.monotonic()
    piped = stdout == "pipe"
    p = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE if piped else stdout, stderr=subprocess.PIPE)
    mem = PeakMemory(p.pid) if watch else None
    drain = None
    if piped:
        drain = threading.Thread(target=drop, args=(p.stdout,))
        drain.start()
    err = p.stderr.read()
    if drain:
        drain.join()
    p.wait()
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
    with FakeReadApi() as fake, tempfile.TemporaryDirectory() as d:
        fake.route("POST", "/v1/metrics/query", {"body": payload})
        url = fake.url + "/m/v1/metrics/query"
        body = json.dumps({"runs": ["r1"], "format": "parquet"})
        curl = ["curl", "-sS", "-f", "-X", "POST", "-H", "Authorization: Bearer k",
                "-H", "Content-Type: application/json", "--data", body, url]
        # (name, output option of both, standard output of both); both write
        # over the file of the round before, as a repeated export would.
        destinations = [("file", os.path.join(d, "out.bin"), subprocess.DEVNULL),
                        ("/dev/null", "/dev/null", subprocess.DEVNULL),
                        ("pipe", "-", "pipe")]
        timed(curl + ["-o", "/dev/null"])  # warm the page cache and the fake once
        for name, target, stdout in destinations:
            ratios, peaks = [], []
            for _ in range(rounds):
                t_curl, _ = timed(curl + ["-o", target], stdout=stdout)
                t_vel, peak = timed([binary, "export", "velmora", "r1", "-o", target], env=velmora_env(d, fake),
                                    cwd=d, stdout=stdout, watch=True)
                if name == "file":
                    assert os.path.getsize(target) == size
                ratios.append(t_curl / t_vel)
                peaks.append(peak / size)
                print(f"download {mib} MiB to {name}: curl {t_curl:.2f} s ({size / t_curl / 2**20:.0f} MiB/s), "
                      f"velmora {t_vel:.2f} s ({size / t_vel / 2**20:.0f} MiB/s), "
                      f"peak {peak / 2**20:.0f} MiB; {load()}", flush=True)
            print(f"  {name}: throughput vs curl (curl's time / velmora's, goal >= 0.8): {spread(ratios)}; "
                  f"{load()}")
            print(f"  {name}: velmora peak memory / payload (goal < 0.125): {spread(peaks)}", flush=True)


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
    vs_python, vs_jq, peaks = [], [], []
    with FakeReadApi() as fake, tempfile.TemporaryDirectory() as d:
        fake.route("POST", "/v1/metrics/query", pages=make_pages(pages, rows))
        url = fake.url + "/m/v1/metrics/query"
        for _ in range(rounds):
            t_py, _ = timed([sys.executable, "-c", PYTHON_CLIENT, url, "k"])
            t_jq, _ = timed(["bash", "-c", CURL_JQ_CLIENT, "curl_jq", url, "k", os.path.join(d, "token")])
            t_vel, peak = timed([binary, "get", "metrics", "--runs", "r1"], env=velmora_env(d, fake), cwd=d,
                                watch=True)
            vs_python.append(t_py / t_vel)
            vs_jq.append(t_jq / t_vel)
            peaks.append(peak / 2**20)
            print(f"paging {pages} x {rows} rows: curl|jq {total / t_jq:,.0f} rows/s ({t_jq:.2f} s), "
                  f"python {total / t_py:,.0f} rows/s ({t_py:.2f} s), "
                  f"velmora {total / t_vel:,.0f} rows/s ({t_vel:.2f} s), peak {peak / 2**20:.0f} MiB; {load()}",
                  flush=True)
    print(f"  rows per second, velmora / curl|jq (goal >= 1): {spread(vs_jq)}")
    print(f"  rows per second, velmora / python (goal >= 3): {spread(vs_python)}")
    print(f"  velmora peak memory in MiB (goal < 64): {spread(peaks)}", flush=True)


def timed_pinned(cmd, env, cwd):
    """Wall time and processor time (user and system) of one command whose
    output is dropped."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    took = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({p.returncode}): {err.decode(errors='replace')}")
    return took, usage.ru_utime + usage.ru_stime


def bench_paging_pair(binary, peer, pages, rows, rounds, cpus):
    pin = ["taskset", "-c", cpus] if shutil.which("taskset") else []
    wall, cpu = [], []
    with FakeReadApi() as fake, tempfile.TemporaryDirectory() as d:
        fake.route("POST", "/v1/metrics/query", pages=make_pages(pages, rows))
        env = velmora_env(d, fake)
        timed_pinned([*pin, peer, "get", "metrics", "--runs", "r1"], env, d)  # warm the fake and the page cache
        for r in range(rounds):
            order = [("binary", binary), ("peer", peer)]
            if r % 2:
                order.reverse()
            got = {}
            for who, path in order:
                got[who] = timed_pinned([*pin, path, "get", "metrics", "--runs", "r1"], env, d)
            wall.append(got["binary"][0] / got["peer"][0])
            cpu.append(got["binary"][1] / got["peer"][1])
            print(f"paging {pages} x {rows} rows: velmora {got['binary'][0]:.2f} s ({got['binary'][1]:.2f} s "
                  f"processor), peer {got['peer'][0]:.2f} s ({got['peer'][1]:.2f} s processor); {load()}",
                  flush=True)
    print(f"  time, velmora / peer (goal <= 1.03): {spread(wall)}")
    print(f"  processor time, velmora / peer: {spread(cpu)}", flush=True)


# A row as the service sends it, and as `get metrics` shows it pretty.
PAGE_ROW = '{{"run_id":"r1","metric":"train/loss","step":{0},"value":{0}.5,"wall_time":"2026-12-14T12:00:00.000Z"}}'
SHOWN_ROW = ('    {{\n      "run_id": "r1",\n      "metric": "train/loss",\n      "step": {0},\n      "value": {0}.5,\n'
             '      "wall_time": "2026-12-14T12:00:00.000Z"\n    }}')


def bench_big_page(binary, mib, rounds):
    parts, size = [], len('{"data":[],"continuation":null}')
    while size < mib << 20:  # rows up to the page's size
        parts.append(PAGE_ROW.format(len(parts)))
        size += len(parts[-1]) + 1
    rows = len(parts)
    body = ('{"data":[' + ",".join(parts) + '],"continuation":null}').encode()
    del parts
    expected = hashlib.sha256()
    expected.update(b'{\n  "data": [\n')
    for start in range(0, rows, 100000):
        part = ",\n".join(SHOWN_ROW.format(s) for s in range(start, min(rows, start + 100000)))
        expected.update((",\n" if start else "").encode() + part.encode())
    expected.update(f'\n  ],\n  "count": {rows}\n}}\n'.encode())
    peaks = []
    with FakeReadApi() as fake, tempfile.TemporaryDirectory() as d:
        fake.route("POST", "/v1/metrics/query", {"body": body})
        for _ in range(rounds):
            start = time.monotonic()
            p = subprocess.Popen([binary, "get", "metrics", "--runs", "r1"], env=velmora_env(d, fake), cwd=d,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            mem = PeakMemory(p.pid)
            err = []
            reader = threading.Thread(target=lambda: err.append(p.stderr.read()))
            reader.start()
            got = hashlib.sha256()
            while chunk := p.stdout.read(1 << 20):
                got.update(chunk)
            peak = mem.at_exit()
            p.wait()
            reader.join()
            took = time.monotonic() - start
            if p.returncode != 0:
                sys.exit(f"velmora failed ({p.returncode}): {err[0].decode(errors='replace')}")
            if got.hexdigest() != expected.hexdigest():
                sys.exit("velmora's document differs from the page's rows")
            peaks.append(peak)
            print(f"one page of {len(body) / 2**20:.0f} MiB ({rows:,} rows): {took:.2f} s "
                  f"({rows / took:,.0f} rows/s), peak {peak:.0f} MiB; {load()}", flush=True)
    print(f"  velmora peak memory in MiB for one page (goal < 64): {spread(peaks)}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=velmora_proc.VELMORA_BIN)
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--pages", type=int, default=200)
    ap.add_argument("--rows", type=int, default=5000)
    ap.add_argument("--page-mib", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", choices=["download", "paging", "page"])
    ap.add_argument("--peer", help="another velmora binary to page beside, in place of curl|jq and python")
    ap.add_argument("--cpus", default="0,1", help="the two cores both binaries are pinned to with --peer")
    args = ap.parse_args()
    print(f"{os.cpu_count()} cores; {load()}", flush=True)
    if args.peer:
        bench_paging_pair(os.path.abspath(args.binary), os.path.abspath(args.peer), args.pages, args.rows,
                          args.rounds, args.cpus)
        return
    if args.only in (None, "download"):
        bench_download(os.path.abspath(args.binary), args.mib, args.rounds)
    if args.only in (None, "paging"):
        bench_paging(os.path.abspath(args.binary), args.pages, args.rows, args.rounds)
    if args.only in (None, "page"):
        bench_big_page(os.path.abspath(args.binary), args.page_mib, args.rounds)


if __name__ == "__main__":
    main()
