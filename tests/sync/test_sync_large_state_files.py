"""A dead run whose state file holds a large object syncs in CPU time that
grows with the file's size, not its square: the sync of eight times as many
keys takes at most sixteen times the CPU time of the smaller one, the margin
the machine's noise and the fixed cost of a sync leave.

The larger sync runs under a CPU limit of that ratio, so that a reader that
searches every key on each insert fails in bounded time. A pending snapshot
is tried at an eighth of the config's sizes: such a reader merges it with
what the sync sends for minutes of CPU at 25,000 keys under the sanitizers."""
import resource
import signal
import subprocess

import pytest

from run_dir_fixtures import dead_run_dir, init, m
from velmora_proc import VELMORA_BIN, clean_env
from waiting import scaled

RATIO = 16


def plant(root, kind, keys):
    """A dead run of one metric row whose run-config state ("config") or
    pending snapshot ("snapshot") holds `keys` distinct keys, the first of
    them given again at the end with another value."""
    rd = dead_run_dir(root, [init(["loss"]), m(1, 1.0, [0.5])])
    members = ",".join('"key/%06d":%d' % (i, i) for i in range(keys)) + ',"key/000000":-1'
    if kind == "config":
        rd.write(".velmora-run-config-state.json", '{"config":{%s},"metric_definitions":null}' % members)
    else:
        rd.write(".velmora-pending-snapshot.json", '{"run_id":"abcd1234","current_step":1,%s}' % members)
    return rd


def timed_sync(home, fake, cpu_limit=None):
    """(exit status, stderr, CPU seconds) of `velmora sync --all` in `home`;
    with `cpu_limit`, the kernel stops it past that many CPU seconds."""
    env = clean_env(home, {"VELMORA_API_KEY": "test-key", "VELMORA_HOST": fake.url})
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = subprocess.Popen([VELMORA_BIN, "sync", "--all"], env=env, cwd=home, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if cpu_limit is not None:
        # Counted from the process's start, whenever it is set.
        resource.prlimit(proc.pid, resource.RLIMIT_CPU, (cpu_limit, cpu_limit + 5))
    try:
        _, stderr = proc.communicate(timeout=scaled(600))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # Reaped by now: the difference is this one child's accounting.
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return proc.returncode, stderr.decode(errors="replace"), cpu


@pytest.mark.parametrize("kind,small", [("config", 25_000), ("snapshot", 3_125)])
def test_a_large_state_file_syncs_in_time_linear_in_its_size(tmp_path, fake, kind, small):
    cpu = {}
    for keys in (small, 8 * small):
        home = tmp_path / str(keys)
        rd = plant(home, kind, keys)
        fake.requests.clear()
        limit = int(RATIO * cpu[small]) + 1 if cpu else None
        status, stderr, cpu[keys] = timed_sync(str(home), fake, limit)
        assert status not in (-signal.SIGXCPU, -signal.SIGKILL), \
            "%d keys took more than %d s of CPU, %d keys %.2f s" % (keys, limit, small, cpu[small])
        assert status == 0, "%d keys: status %s\n%s" % (keys, status, stderr)
        # Every key was read, the repeated one in its first place.
        if kind == "config":
            [config] = fake.requests_to("/ingest/config")
            assert config.json["config"] == "[removed: object with %d fields]" % keys
        else:
            last = fake.snapshots[-1]
            assert list(last)[:3] == ["run_id", "current_step", "key/000000"], list(last)[:5]
            assert last["key/000000"] == -1 and len(last) == keys + 3, len(last)
        assert not rd.exists(".velmora-run-config-state.json") and not rd.exists(".velmora-pending-snapshot.json")
    assert cpu[8 * small] <= RATIO * cpu[small], cpu
