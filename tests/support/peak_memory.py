"""velmora's peak resident memory and user processor time, from the kernel's
accounting of the one child it is: started from a small interpreter of its
own, not forked from the test's, whose size would count as the child's
before its exec."""
import hashlib
import os
import subprocess
import sys
import tempfile
import threading

import velmora_proc
from waiting import scaled

MEASURE = r'''
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write("%d %.6f" % (usage.ru_maxrss, usage.ru_utime))
sys.exit(os.waitstatus_to_exitcode(status))
'''


def _measured(args, env, home):
    """The command that runs velmora under MEASURE, the environment it runs
    in, and the file its peak lands in."""
    env = dict(env)
    # Under the address sanitizer, freed blocks would wait in its
    # quarantine and count as resident: measure what velmora holds.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=0"
    peak_file = os.path.join(home, "peak")
    command = [sys.executable, "-c", MEASURE, peak_file, velmora_proc.VELMORA_BIN, *args]
    return command, velmora_proc.clean_env(home, env), peak_file


def _usage(peak_file):
    """(peak resident KiB, user processor seconds: the kernel's share, the
    faulting in of fresh memory above all, is left out)."""
    with open(peak_file) as f:
        peak, seconds = f.read().split()
        return int(peak), float(seconds)


def _peak(peak_file):
    return _usage(peak_file)[0]


def measured_cost(args, env, timeout=120):
    """(peak resident KiB, user processor seconds, exit status, stdout,
    stderr) of one velmora run."""
    with tempfile.TemporaryDirectory() as home:
        command, env, peak_file = _measured(args, env, home)
        p = subprocess.run(command, env=env, cwd=home, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=scaled(timeout))
        return (*_usage(peak_file), p.returncode, p.stdout.decode(errors="replace"),
                p.stderr.decode(errors="replace"))


def measured_run(args, env, timeout=120):
    """(peak resident KiB, exit status, stdout, stderr) of one velmora run."""
    peak, _, status, stdout, stderr = measured_cost(args, env, timeout)
    return peak, status, stdout, stderr


def measured_stream(args, env, stdout_kind, timeout=300):
    """(peak resident KiB, exit status, stderr, digest, length) of one velmora
    run whose standard output ("pipe") is read through a digest as it comes,
    never held, or goes to /dev/null ("devnull")."""
    with tempfile.TemporaryDirectory() as home:
        command, env, peak_file = _measured(args, env, home)
        p = subprocess.Popen(command, env=env, cwd=home, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE if stdout_kind == "pipe" else subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        digest, size, err = hashlib.sha256(), 0, []
        reader = threading.Thread(target=lambda: err.append(p.stderr.read()))
        reader.start()
        if p.stdout is not None:
            while chunk := p.stdout.read(1 << 20):
                digest.update(chunk)
                size += len(chunk)
        status = p.wait(timeout=scaled(timeout))
        reader.join()
        return _peak(peak_file), status, err[0].decode(errors="replace"), digest.hexdigest(), size
