"""`monitor watch` whose printer cannot keep up (standard output a pipe
nobody reads for a while) under a flood of changes: the results queue up to
a few, then the reading of the connection waits for the printer. Memory
stays bounded, no change is dropped, and the time the printer holds the
reading back is not the server's silence: the connection stays up past its
idle limit (shortened here through VELMORA_TEST_TIME_LIMIT_MS)."""
import fcntl
import json
import os
import signal
import struct
import subprocess
import termios
import threading
import time

from conftest import env_for
from fake_convex import LIST, run_record
from peak_memory import _measured, measured_run
from waiting import scaled, wait_for

IDLE_S = 1
UPDATES = 150
PADDING = "n" * (512 * 1024)
# A few results of half a mebibyte queued, each decoded, and the buffers of
# one message: far below the flood's 75 MiB that an unbounded queue holds.
MARGIN_KIB = 40 * 1024


def unsent(sock):
    """Bytes the fake's socket holds that velmora has not taken."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def child_of(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return int(f.read().split()[0])


def test_a_slow_printer_holds_back_the_reading_and_drops_nothing(fake, home):
    fake.set_runs([run_record("r0")])
    env = dict(env_for(fake), VELMORA_TEST_TIME_LIMIT_MS=str(IDLE_S * 1000))
    small, _, _, _ = measured_run(["monitor", "watch", "--once"], env)

    command, full_env, peak_file = _measured(["monitor", "watch", "--format", "ndjson"], env, home)
    p = subprocess.Popen(command, env=full_env, cwd=home, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    err = []
    threading.Thread(target=lambda: err.append(p.stderr.read()), daemon=True).start()
    try:
        wait_for(lambda: fake.queries(LIST) and fake.conns, what="the watch's subscription")
        [conn] = list(fake.conns)
        sent = []

        def flood():
            for i in range(UPDATES):
                fake.update_run("r0", warningCount=i + 1, notes=PADDING)
                sent.append(i)

        flooding = threading.Thread(target=flood, daemon=True)
        flooding.start()
        # Nobody reads standard output: the printer waits, then the reading.
        wait_for(lambda: len(sent) == UPDATES or unsent(conn.sock) >= (1 << 20), timeout=120,
                 what="the flood sent or held back")
        assert len(sent) < UPDATES, "the whole flood was taken in while nothing was printed"
        # Held back for longer than the idle limit: that is no silence.
        time.sleep(2 * IDLE_S)

        events = []

        def drain():
            for line in iter(p.stdout.readline, b""):
                events.append(json.loads(line))

        threading.Thread(target=drain, daemon=True).start()
        wait_for(lambda: sum(e["event"] == "warning_added" for e in events) == UPDATES, timeout=120,
                 what="every change printed")
        flooding.join(scaled(30))
        assert [e["event"] for e in events[1:]] == ["warning_added"] * UPDATES
        assert fake.connections() == 1
        os.kill(child_of(p.pid), signal.SIGINT)
        assert p.wait(timeout=scaled(30)) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    stderr = err[0].decode(errors="replace") if err else ""
    assert "disconnected" not in stderr, stderr
    with open(peak_file) as f:
        peak = int(f.read())
    assert peak - small < MARGIN_KIB, (peak, small)
