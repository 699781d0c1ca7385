"""The kill harness's short mode: the reporter SIGKILLed at random moments
(and sync too, some of the time), then every row it had handled must reach
the service exactly once with the right stop. The long soak is
`bench/kill_harness.py --iterations 300`."""
import os
import subprocess
import sys

import velmora_proc
from waiting import scaled


def test_no_row_lost_or_duplicated_across_random_kills():
    harness = os.path.join(velmora_proc.SOURCE_DIR, "bench", "kill_harness.py")
    # A limit for a stuck harness: its twenty iterations take seconds on an
    # idle machine, many times longer for the sanitized binary on two busy cores.
    p = subprocess.run([sys.executable, harness, "--quick", "--iterations", "20", "--jobs", "2",
                        "--binary", velmora_proc.VELMORA_BIN],
                       capture_output=True, text=True, timeout=scaled(150))
    assert p.returncode == 0, p.stdout + p.stderr
    assert "rows lost: 0  rows duplicated: 0  runs left unsynced: 0" in p.stdout, p.stdout
