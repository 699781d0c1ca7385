#!/usr/bin/python3
"""Throughput and memory of the W&B file transfer, beside curl.

Writes files of 512 MiB and 2 GiB into a temporary folder, serves the folder
with Debian's nginx on 127.0.0.1, and fetches each file once with
`curl -o` and once with our transfer (bench binary wandb_download_bench), in
the same run. Prints the throughput ratio ours / curl for the large file
(goal at least 0.95) and our peak RSS for both sizes (goal under 64 MiB, and
flat: the large file must not need more memory than the small one).

    bench/wandb_download_bench.py BUILD_DIR [--sizes-mib 512,2048] [--dir /var/tmp]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def write_file(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)
    os.chmod(path, 0o644)


def start_nginx(root, work):
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
daemon off; worker_processes 1; pid %(w)s/nginx.pid; error_log %(w)s/error.log;
events { worker_connections 64; }
http {
  access_log off; sendfile on; tcp_nopush on;
  client_body_temp_path %(w)s/tmp; proxy_temp_path %(w)s/tmp; fastcgi_temp_path %(w)s/tmp;
  uwsgi_temp_path %(w)s/tmp; scgi_temp_path %(w)s/tmp;
  server { listen 127.0.0.1:%(p)d; root %(r)s; }
}
""" % {"w": work, "p": port, "r": root})
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("nginx did not start")


def timed(cmd):
    start = time.monotonic()
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("%s failed: %s" % (cmd[0], done.stderr.strip()))
    out = done.stdout
    return time.monotonic() - start, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--sizes-mib", default="512,2048")
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    ours_bin = os.path.join(args.build_dir, "bench", "wandb_download_bench")
    sizes = [int(s) for s in args.sizes_mib.split(",")]
    work = tempfile.mkdtemp(prefix="wandb-dl-bench-", dir=args.dir)
    root = os.path.join(work, "root")
    os.makedirs(root)
    # nginx's workers run as another user: they must reach the files.
    os.chmod(work, 0o755)
    proc = None
    try:
        for mib in sizes:
            write_file(os.path.join(root, "f%d.bin" % mib), mib)
        proc, port = start_nginx(root, work)
        results = {}
        for mib in sizes:
            url = "http://127.0.0.1:%d/f%d.bin" % (port, mib)
            target = os.path.join(work, "out.bin")
            curl_s, _ = timed(["curl", "-s", "-o", target, url])
            os.remove(target)
            ours_s, out = timed([ours_bin, url, target])
            got = json.loads(out)
            os.remove(target)
            results[mib] = {"curl_MiBps": mib / curl_s, "ours_MiBps": mib / got["seconds"],
                            "ratio": curl_s / got["seconds"], "peak_rss_mib": got["peak_rss_kib"] / 1024}
            print("%5d MiB: curl %.0f MiB/s, ours %.0f MiB/s, ratio %.3f, our peak RSS %.1f MiB" % (
                mib, results[mib]["curl_MiBps"], results[mib]["ours_MiBps"], results[mib]["ratio"],
                results[mib]["peak_rss_mib"]))
        big, small = max(sizes), min(sizes)
        print("throughput ratio (largest file): %.3f (goal >= 0.95)" % results[big]["ratio"])
        print("peak RSS: %.1f MiB for %d MiB, %.1f MiB for %d MiB (goal < 64 MiB, flat)" % (
            results[big]["peak_rss_mib"], big, results[small]["peak_rss_mib"], small))
    finally:
        if proc:
            proc.terminate()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
