"""The API key goes only over https, or plain http to this machine: a
setting that points elsewhere is refused by name before any request, in
every command that would send the key. Each case names an address off this
machine, so velmora runs in a network namespace of its own where nothing
but loopback exists."""
import os
import subprocess
import tempfile

import pytest

import own_network
import velmora_proc
from waiting import wait_for

REMOTE = "http://10.255.0.3:8000"
KEY = "vk-0123456789abcdef"
WHY = "plain http is only allowed to a loopback host"


def run_isolated(args, env):
    def scenario():
        with tempfile.TemporaryDirectory() as home:
            run_dir = os.path.join(home, "run")
            os.makedirs(run_dir)
            full = [a.replace("{run_dir}", run_dir) for a in args]
            return velmora_proc.run(full, home=home, env={"VELMORA_API_KEY": KEY, **env}, timeout=60)
    return own_network.run(scenario)


def quoted(message):
    return 'Error: "%s"' % message


@pytest.mark.parametrize("setting,args,status,stream,expected", [
    # The host's base URL, in each command that sends the key there.
    ("VELMORA_HOST", ["get", "projects"], 1, "stderr", quoted("VELMORA_HOST cannot receive the API key: " + WHY)),
    ("VELMORA_HOST", ["reporter", "--run-dir", "{run_dir}", "--run-id", "0123abcd"], 1, "stderr",
     quoted("VELMORA_HOST cannot receive the API key: " + WHY)),
    ("VELMORA_HOST", ["login", "--key", KEY], 1, "stderr",
     "Could not verify key: The host cannot receive the API key: %s. Key not saved." % WHY),
    ("VELMORA_HOST", ["verify"], 1, "stdout",
     "[FAIL] Cannot reach server %s: The host cannot receive the API key: %s" % (REMOTE, WHY)),
    ("VELMORA_HOST", ["get", "incidents"], 1, "stderr",
     quoted("VELMORA_HOST cannot receive the API key: " + WHY)),
    # The read services, each by its own variable.
    ("VELMORA_METRICS_URL", ["get", "projects"], 1, "stderr",
     quoted("VELMORA_METRICS_URL cannot receive the API key: " + WHY)),
    ("VELMORA_ASSETS_URL", ["get", "projects"], 1, "stderr",
     quoted("VELMORA_ASSETS_URL cannot receive the API key: " + WHY)),
    ("VELMORA_METADATA_URL", ["get", "projects"], 1, "stderr",
     quoted("VELMORA_METADATA_URL cannot receive the API key: " + WHY)),
    # The Convex deployment, which receives the key in its query arguments.
    ("VELMORA_CONVEX_URL", ["get", "incidents"], 1, "stderr",
     quoted("VELMORA_CONVEX_URL cannot receive the API key: " + WHY)),
    ("VELMORA_CONVEX_URL", ["monitor", "watch", "--once"], 1, "stderr",
     quoted("VELMORA_CONVEX_URL cannot receive the API key: " + WHY)),
])
def test_setting_off_this_machine_over_plain_http_is_refused(setting, args, status, stream, expected):
    out = run_isolated(args, {setting: REMOTE})
    assert out.status == status, (out.stdout, out.stderr)
    assert expected in getattr(out, stream), (out.stdout, out.stderr)
    assert KEY not in out.stdout + out.stderr


def _offline_reporter_scenario():
    with tempfile.TemporaryDirectory() as home:
        run_dir = os.path.join(home, "run")
        os.makedirs(run_dir)
        env = {"VELMORA_API_KEY": KEY, "VELMORA_HOST": REMOTE, "VELMORA_MODE": "offline"}
        p = velmora_proc.spawn(["reporter", "--run-dir", run_dir, "--run-id", "0123abcd"], home, env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Refused settings end the reporter at once; a started one waits
            # for its run's socket.
            wait_for(lambda: os.path.exists(os.path.join(run_dir, "reporter.sock")) or p.poll() is not None,
                     timeout=30, what="the reporter to start or end")
            alive = p.poll() is None
        finally:
            p.terminate()
            out, err = p.communicate(timeout=60)
        return alive, out.decode() + err.decode()


def test_offline_reporter_sends_nothing_so_the_host_is_not_checked():
    # Offline, the key goes nowhere: a remote plain-http host must not stop
    # the run from being logged.
    alive, text = own_network.run(_offline_reporter_scenario)
    assert alive, text
    assert "cannot receive the API key" not in text
