"""velmora's peak resident memory, from the kernel's accounting of the one
child it is: started from a small interpreter of its own, not forked from
the test's, whose size would count as the child's before its exec."""
import os
import subprocess
import sys
import tempfile

import velmora_proc
from waiting import scaled

MEASURE = r'''
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
'''


def measured_run(args, env, timeout=120):
    """(peak resident KiB, exit status, stdout, stderr) of one velmora run."""
    with tempfile.TemporaryDirectory() as home:
        env = dict(env)
        # Under the address sanitizer, freed blocks would wait in its
        # quarantine and count as resident: measure what velmora holds.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=0"
        peak_file = os.path.join(home, "peak")
        p = subprocess.run([sys.executable, "-c", MEASURE, peak_file, velmora_proc.VELMORA_BIN, *args],
                           env=velmora_proc.clean_env(home, env), cwd=home, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=scaled(timeout))
        with open(peak_file) as f:
            peak = int(f.read())
        return peak, p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
