"""The process side shared by fakes run as child processes: announce the
port through a file (written whole, then renamed), then serve until SIGTERM
or SIGINT, or until the parent that started us is gone."""

import os
import signal
import threading


def serve_until_stopped(fake, port_text, port_file):
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(port_text)
    os.rename(tmp, port_file)
    parent = os.getppid()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    while not done.wait(0.5):
        if os.getppid() != parent:
            break
    fake.stop()
    return 0
