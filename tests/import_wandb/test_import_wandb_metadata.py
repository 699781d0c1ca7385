"""`velmora import wandb` reads each run's metadata in place, one run at a
time, when that run's upload (or report) reaches it: the bodies it sends of
a run's config, summary and system metadata are byte for byte those the
program sent when it read them into the JSON library's tree (repeated
members, number texts, escapes; recorded by the fake ingest service from
that program, in fixtures/metadata_bodies.json, with what its reports
printed), its peak memory stays
within a few times the metadata files of the runs it uploads at once
whatever their number, and its time grows with a config's members, not
with their square.

`/usr/bin/python3 test_import_wandb_metadata.py OUT.json` with VELMORA_BIN
naming a build records the bodies that build sends into OUT.json."""
import json
import os
import re
import shutil
import sys
import tempfile

sys.path[:0] = [os.path.join(os.path.dirname(__file__), "..", "fakes"),
                os.path.join(os.path.dirname(__file__), "..", "support")]

import pytest

import velmora_proc as vp
from fake_ingest import FakeIngest
from peak_memory import measured_run
from test_import_wandb import API_KEY, FIX, make_export

GOLDEN = os.path.join(FIX, "metadata_bodies.json")
# The requests that carry what a run's documents say.
DOCUMENT_PATHS = ("/ingest/init", "/ingest/config", "/ingest/stop")

# W&B's values as the text of a file gives them: repeated members (the
# last value at the first place), numbers whose text the tree rewrites,
# escapes it decodes and writes again.
CONFIG_TEXT = (r'{"lr": {"value": 1.0}, "name": "caf\u00e9 \ud83d\ude00 \u2028 \u0007 \"q\" \/ \u00E9",'
               r' "lr": -0, "one": 1.0, "neg": -0, "negf": -0.0, "big": 18446744073709551615,'
               r' "bigger": 18446744073709551616, "e": 1E5, "small": 1.5e-7, "i": -9223372036854775808,'
               r' "nested": {"a": 1, "b": [1.0, -0.0, {"a": 2, "a": 3}], "a": {"x": null}},'
               r' "_wandb": {"value": {"m": [{"1": "acc", "5": 2, "7": [1]}, {"1": "_step"},'
               r' {"1": "acc", "7": [2]}, {"1": "caf\u00e9", "5": 2}]}}, "name": "last \u00e9"}')
SUMMARY_TEXT = r'{"_runtime": 1, "loss": 1.0, "_runtime": 12.5e0, "s": "\u00e9"}'
SYSTEM_TEXT = (r'{"host": "b\u00f6x", "host": "box\u2028", "startedAt": "2024-01-15T10:30:00",'
               r' "gpu_count": 2, "gpu_count": 3, "git": {"commit": "abc", "commit": "d\u00e9f", "branch": "main"},'
               r' "email": "a@b", "python": "3.11", "os": "Linux", "cudaVersion": "12.1", "gpu": "A100",'
               r' "program": "train.py"}')


def manifest_text(run_id, config, summary="{}", system="{}", history=("history_0.parquet",), indent=True):
    """A run.json with W&B's three values given as texts, laid out as the
    export lays it out (or compact)."""
    fields = {
        "format_version": 1, "source": "wandb", "entity": "ent", "wandb_node_id": "node-" + run_id,
        "wandb_run_id": run_id, "name": "Run " + run_id, "project": "proj", "state": "finished",
        "created_at": "2024-01-15T10:30:00Z", "runtime_seconds": 60.0, "group": "g\u00e9", "job_type": None,
        "notes": "n", "config": "@config", "summary": "@summary", "tags": ["t", "\u00e9"], "system": "@system",
        "metric_definitions": [], "files": {"history": list(history), "media": []}, "complete": True,
    }
    text = json.dumps(fields, indent=2 if indent else None)
    for name, value in (("config", config), ("summary", summary), ("system", system)):
        text = text.replace('"@%s"' % name, value)
    return text


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def special_manifest_export(root, config=CONFIG_TEXT):
    run_dir = os.path.join(root, "proj", "m1")
    os.makedirs(run_dir)
    shutil.copy(os.path.join(FIX, "history_0.parquet"), run_dir)
    write(os.path.join(run_dir, "run.json"), manifest_text("m1", config, SUMMARY_TEXT, SYSTEM_TEXT))
    return root


def special_legacy_export(root, config=CONFIG_TEXT):
    run_dir = os.path.join(root, "proj", "folder")
    os.makedirs(run_dir)
    shutil.copy(os.path.join(FIX, "history_0.parquet"), os.path.join(run_dir, "qelv_x_l1_0.runhistory.parquet"))
    write(os.path.join(run_dir, "run_meta.json"),
          r'{"run_id": "l1", "name": "Legacy \u00e9", "state": "crashed", "tags": [3, "x", "x\u00e9"],'
          r' "group": "g", "group": "g2", "job_type": "", "notes": "n\u2028", "config": {"unused": 1}}')
    write(os.path.join(run_dir, "metadata.json"), SYSTEM_TEXT)
    write(os.path.join(run_dir, "summary.json"), SUMMARY_TEXT)
    write(os.path.join(run_dir, "config.json"), config)
    return root


def legacy_config_in_run_meta(root):
    """A legacy run whose config is run_meta.json's own member."""
    special_legacy_export(root)
    run_dir = os.path.join(root, "proj", "folder")
    os.remove(os.path.join(run_dir, "config.json"))
    write(os.path.join(run_dir, "run_meta.json"),
          '{"run_id": "l1", "name": "L", "state": "finished", "config": %s}' % CONFIG_TEXT)
    return root


EXPORTS = {
    "ordinary": make_export,
    "special-manifest": special_manifest_export,
    "special-legacy": special_legacy_export,
    "legacy-config-in-run-meta": legacy_config_in_run_meta,
    "out-of-range-legacy": lambda root: special_legacy_export(root, '{"a": 1e400}'),
}


def import_export(root, home, ingest):
    r = vp.run(["import", "wandb", root, "--api-key", API_KEY, "--concurrency", "2"], home=home,
               env={"VELMORA_HOST": ingest.url}, timeout=120)
    return r


def document_bodies(ingest):
    """The bodies of the requests that carry the runs' documents, as texts,
    in an order that does not depend on which run went first."""
    out = [[r.path, r.body.decode("utf-8")] for r in ingest.requests if r.path in DOCUMENT_PATHS]
    return sorted(out)


def shown(text, root):
    return text.replace(root, "ROOT")


def record(tmp):
    """What the build under test sends and says for each export."""
    got = {}
    for name, make in EXPORTS.items():
        root = make(os.path.join(tmp, name, "export"))
        home = os.path.join(tmp, name, "home")
        os.makedirs(home)
        ingest = FakeIngest()
        ingest.set_valid_keys([API_KEY])
        try:
            # The reports first: they read each run's documents as they
            # print it, and print the runs in their order.
            reports = {}
            for flag in ("--dry-run", "--inspect"):
                r = vp.run(["import", "wandb", root, flag], home=home, timeout=60)
                assert r.status == 0, r.stderr
                reports[flag] = shown(r.stdout, root)
            r = import_export(root, home, ingest)
            assert r.status == 0, r.stderr
            got[name] = document_bodies(ingest)
            got[name + " reports"] = reports
        finally:
            ingest.stop()
    # A number too large for a double fails the scan of a manifest, in the
    # words of the reader, naming the file and the place.
    root = special_manifest_export(os.path.join(tmp, "out-of-range-manifest", "export"),
                                   config='{"a": [1, 2], "b": 1e400}')
    r = vp.run(["import", "wandb", root, "--api-key", API_KEY, "--dry-run"], timeout=60)
    got["out-of-range-manifest"] = {"status": r.status, "stderr": shown(r.stderr, root)}
    return got


def test_the_documents_go_up_byte_for_byte_as_the_tree_gave_them(tmp_path):
    with open(GOLDEN) as f:
        want = json.load(f)
    got = record(str(tmp_path))
    for name in want:
        assert got[name] == want[name], name


@pytest.mark.parametrize("layout", ["manifest", "legacy"])
def test_loading_metadata_shows_its_progress_on_a_terminal(tmp_path, layout):
    root = str(tmp_path / "export")
    for i in range(3):
        if layout == "manifest":
            special_manifest_export(os.path.join(root, "e%d" % i))
        else:
            special_legacy_export(os.path.join(root, "e%d" % i))
    # The three runs' projects side by side in one export.
    for i in range(3):
        shutil.move(os.path.join(root, "e%d" % i, "proj"), os.path.join(root, "proj%d" % i))
        os.rmdir(os.path.join(root, "e%d" % i))
    home = str(tmp_path / "home")
    os.makedirs(home)
    status, out, seen = vp.run_on_terminal(["import", "wandb", root, "--dry-run"], home,
                                           {"NO_COLOR": None, "TERM": "xterm"}, stdout_too=True)
    seen = seen.decode(errors="replace")
    assert status == 0, seen
    loading = seen[seen.index("Loading metadata..."):seen.index("Dry run")]
    drawn = [d for d in loading.split("\r\x1b[2K") if d.strip()]
    assert any("3/3 runs" in d for d in drawn), loading


# -- memory and time -----------------------------------------------------------

MIB = 1024  # in KiB


def big_export(root, runs, config_mib):
    """`runs` manifest runs, each with a W&B config of `config_mib` MiB of
    empty objects; their run.json sizes. The pretty run.json the export
    writes of such a config is about three times its size."""
    # Each element on a line of its own, as the export's two-space indent
    # lays out a list inside the manifest.
    config = "[" + ",\n      ".join(["{}"] * (config_mib * 1024 * 1024 // 3)) + "]"
    return manifest_export(root, runs, config)


def manifest_export(root, runs, config):
    """`runs` manifest runs of the W&B config `config`; their run.json sizes."""
    sizes = []
    for i in range(runs):
        run_dir = os.path.join(root, "proj", "r%d" % i)
        os.makedirs(run_dir)
        shutil.copy(os.path.join(FIX, "history_0.parquet"), run_dir)
        path = os.path.join(run_dir, "run.json")
        write(path, manifest_text("r%d" % i, config))
        sizes.append(os.path.getsize(path))
    return sizes


def import_peaks(root, runs):
    """The peak resident KiB of the dry run and of the pipeline (one run
    uploaded at a time) over the export at `root`."""
    peaks = []
    peak, status, out, err = measured_run(["import", "wandb", root, "--dry-run"], {}, timeout=600)
    assert status == 0, err
    assert "Runs:       %d" % runs in out
    peaks.append(peak)
    ingest = FakeIngest()
    ingest.set_valid_keys([API_KEY])
    try:
        peak, status, out, err = measured_run(
            ["import", "wandb", root, "--api-key", API_KEY, "--concurrency", "1"],
            {"VELMORA_HOST": ingest.url}, timeout=600)
    finally:
        ingest.stop()
    assert status == 0, err
    assert "Runs: %d/%d succeeded, 0 failed" % (runs, runs) in out, out
    peaks.append(peak)
    return peaks


# One run of a 16 MiB config, and eight runs whose trees would together
# pass the bound of one (each run's tree took about twenty times its file).
# What the program holds before it reads any metadata (far more under the
# sanitizers than in a release build) is measured on an export of one run
# with an empty config, and the bound is counted above it.
@pytest.mark.parametrize("runs, config_mib", [(1, 16), (8, 2)])
def test_peak_memory_is_bounded_by_the_runs_read_at_once_whatever_their_number(tmp_path, runs, config_mib):
    empty = str(tmp_path / "empty")
    big_export(empty, 1, 0)
    bases = import_peaks(empty, 1)
    root = str(tmp_path / "export")
    sizes = big_export(root, runs, config_mib)
    # The dry run reads one run at a time; the pipeline uploads one at a
    # time here.
    for what, base, peak in zip(["dry run", "pipeline"], bases, import_peaks(root, runs)):
        bound_kib = base + 8 * max(sizes) // 1024 + 64 * MIB
        assert peak <= bound_kib, (what, peak, base, bound_kib)


CPU = r'''
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(usage.ru_utime + usage.ru_stime)
sys.exit(os.waitstatus_to_exitcode(status))
'''


def cpu_seconds(args, home, env):
    import subprocess
    p = subprocess.run([sys.executable, "-c", CPU, vp.VELMORA_BIN, *args], env=vp.clean_env(home, env), cwd=home,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    return float(p.stdout.decode().split()[-1])


def test_time_grows_with_a_configs_members_not_their_square(tmp_path):
    """Twice the distinct keys cost about twice the time (processor time of
    the import, which a busy machine's other load does not lengthen): the
    reading is linear in the members. Quadratic reading costs four times."""
    ingest = FakeIngest()
    ingest.set_valid_keys([API_KEY])
    try:
        seconds = {}
        for keys in (100_000, 200_000):
            root = str(tmp_path / str(keys) / "export")
            home = str(tmp_path / str(keys) / "home")
            os.makedirs(home)
            config = "{" + ", ".join('"key_%07d": %d' % (k, k) for k in range(keys)) + "}"
            special_manifest_export(root, config=config)
            seconds[keys] = cpu_seconds(["import", "wandb", root, "--api-key", API_KEY], home,
                                        {"VELMORA_HOST": ingest.url})
    finally:
        ingest.stop()
    assert seconds[200_000] < 3 * seconds[100_000], seconds


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        recorded = record(tmp)
    with open(sys.argv[1], "w") as f:
        json.dump(recorded, f, indent=1, ensure_ascii=False)
        f.write("\n")
