#!/usr/bin/python3
"""Throughput of `export wandb --execute` beside `xargs -P10 curl`.

50 runs of 3 history segments of 8 MiB each. The fake W&B answers the
GraphQL queries; the segment URLs it hands out point at Debian's nginx on
127.0.0.1, so neither side waits on the fake for the bytes. In the same run,
`xargs -P10 curl` fetches the same 150 URLs. Prints the throughput ratio
ours / curl (goal at least 0.9).

    bench/wandb_export_bench.py BUILD_DIR [--runs 50] [--segments 3] [--mib 8] [--dir /var/tmp]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "fakes"))
sys.path.insert(0, here)

from fake_wandb import FakeWandb  # noqa: E402
from wandb_download_bench import start_nginx, write_file  # noqa: E402

KEY = "bench-key"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=50)
    ap.add_argument("--segments", type=int, default=3)
    ap.add_argument("--mib", type=int, default=8)
    ap.add_argument("--concurrency", type=int, default=10)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    velmora = os.path.join(args.build_dir, "velmora")
    work = tempfile.mkdtemp(prefix="wandb-export-bench-", dir=args.dir)
    os.chmod(work, 0o755)
    root = os.path.join(work, "root")
    os.makedirs(root)
    nginx = None
    try:
        # One file per segment position; the runs' URLs are hard links to
        # them, so both sides read the same cached bytes.
        for s in range(args.segments):
            write_file(os.path.join(root, "seg%d.bin" % s), args.mib)
        with FakeWandb(key=KEY) as fake:
            nginx, port = start_nginx(root, work)
            urls = []
            fake.add_runs("E", "P", args.runs)
            for r in range(args.runs):
                run_urls = []
                for s in range(args.segments):
                    name = "r%d-s%d.bin" % (r, s)
                    os.link(os.path.join(root, "seg%d.bin" % s), os.path.join(root, name))
                    run_urls.append("http://127.0.0.1:%d/%s" % (port, name))
                fake.set_history_urls("E", "P", "run-%04d" % r, run_urls)
                urls += run_urls
            total_mib = args.runs * args.segments * args.mib

            curl_dir = os.path.join(work, "curl")
            os.makedirs(curl_dir)
            start = time.monotonic()
            subprocess.run(["xargs", "-P%d" % args.concurrency, "-n1", "curl", "-s", "-O", "--fail"],
                           input="\n".join(urls).encode(), cwd=curl_dir, check=True)
            curl_s = time.monotonic() - start

            env = dict(os.environ, HOME=work, NO_COLOR="1")
            start = time.monotonic()
            done = subprocess.run([velmora, "export", "wandb", "--entity", "E", "--project", "P",
                                   "--base-url", fake.url, "--api-key", KEY, "--execute",
                                   "--concurrency", str(args.concurrency), "--output", os.path.join(work, "out")],
                                  env=env, capture_output=True, text=True)
            ours_s = time.monotonic() - start
            if done.returncode != 0 or "Completed: %d" % args.runs not in done.stdout:
                sys.exit("export failed: %s%s" % (done.stdout, done.stderr))
        print("%d MiB in %d files: curl %.0f MiB/s (%.2f s), export %.0f MiB/s (%.2f s)" % (
            total_mib, len(urls), total_mib / curl_s, curl_s, total_mib / ours_s, ours_s))
        print("throughput ratio export / curl: %.3f (goal >= 0.9)" % (curl_s / ours_s))
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
