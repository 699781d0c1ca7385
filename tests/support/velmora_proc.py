"""Runs the built velmora binary with a clean environment for end-to-end tests.

Every run gets a temporary HOME, NO_COLOR=1 and nothing of the caller's
VELMORA_* / CF_ACCESS_* variables, so a developer's own login can never leak
into a test.
"""
import os
import subprocess
import tempfile
from dataclasses import dataclass

from waiting import scaled

VELMORA_BIN = os.environ.get("VELMORA_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "velmora")
SOURCE_DIR = os.environ.get("VELMORA_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))

_DROP_PREFIXES = ("VELMORA_", "CF_ACCESS_", "WANDB_", "CLICKHOUSE_", "SENTRY_", "AXIOM_")


@dataclass
class Completed:
    status: int
    stdout: str
    stderr: str


def clean_env(home, extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(_DROP_PREFIXES)}
    env.pop("ENVIRONMENT", None)
    env["HOME"] = home
    env["NO_COLOR"] = "1"
    env["TMPDIR"] = home
    if extra:
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
    return env


def run(args, home=None, env=None, input=None, cwd=None, timeout=60):
    """Runs velmora with args; returns status, stdout and stderr as text.
    `timeout` is a limit for a stuck run, stretched on a slow machine."""
    own_home = None
    if home is None:
        own_home = tempfile.TemporaryDirectory()
        home = own_home.name
    try:
        p = subprocess.run(
            [VELMORA_BIN, *args],
            env=clean_env(home, env),
            input=input.encode() if isinstance(input, str) else input,
            stdin=None if input is not None else subprocess.DEVNULL,
            capture_output=True,
            cwd=cwd or home,
            timeout=None if timeout is None else scaled(timeout),
        )
        return Completed(p.returncode, p.stdout.decode(errors="replace"),
                         p.stderr.decode(errors="replace"))
    finally:
        if own_home:
            own_home.cleanup()


def spawn(args, home, env=None, cwd=None, **kw):
    """Starts velmora in the background; the caller waits for it."""
    return subprocess.Popen([VELMORA_BIN, *args], env=clean_env(home, env),
                            cwd=cwd or home, **kw)


def run_on_terminal(args, home, env=None, cwd=None, stdout_too=False, timeout=120):
    """Runs velmora with standard error (and standard output when
    `stdout_too`) on a pseudo-terminal 200 columns wide, wide enough that a
    progress bar is never cut; returns its status, standard output and
    everything the terminal received, as bytes."""
    import fcntl
    import pty
    import struct
    import termios
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 200, 0, 0))
    proc = subprocess.Popen([VELMORA_BIN, *args], env=clean_env(home, env), cwd=cwd or home,
                            stdin=subprocess.DEVNULL, stdout=slave if stdout_too else subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = b""
    try:
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the last writer closed the terminal
                break
            if not chunk:
                break
            seen += chunk
        status = proc.wait(timeout=timeout)
        out = proc.stdout.read() if proc.stdout else b""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if proc.stdout:
            proc.stdout.close()
        os.close(master)
    return status, out, seen
