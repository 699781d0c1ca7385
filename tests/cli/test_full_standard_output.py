"""A standard output that takes nothing (/dev/full): a command whose output
cannot be written ends with status 1 and the write's error, never with
success or with another verdict."""
import subprocess

import pytest

import velmora_proc
from waiting import scaled
from test_verify import KEY40, write_user_config

FULL = 'Error: "Failed to write standard output: No space left on device (os error 28)"\n'


def run_to_full(args, home, env=None):
    with open("/dev/full", "wb") as full:
        p = subprocess.run([velmora_proc.VELMORA_BIN, *args], env=velmora_proc.clean_env(home, env), cwd=home,
                           stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE, timeout=scaled(60))
    return p.returncode, p.stderr.decode(errors="replace")


@pytest.mark.parametrize("args,mode", [
    (["--version"], "Offline"),
    (["--help"], "Offline"),
    (["get", "--help"], "Offline"),
    (["verify"], "Offline"),  # every check passes
    (["verify"], "Bogus"),  # a check fails: the status alone would not tell
])
def test_a_full_standard_output_fails_the_command(home, server, args, mode):
    write_user_config(home, f'[hosts."{server.host}"]\napi_key = "{KEY40}"\n[reporter]\nmode = "{mode}"\n')
    server.reply(200, {"ok": True, "orgName": "Acme"})
    status, err = run_to_full(args, home, {"VELMORA_HOST": server.host})
    assert (status, err) == (1, FULL)
    # The first line that cannot be written ends verify before its request.
    assert server.requests == []
