"""A Parquet footer is bounded by its bytes. Each item it lists costs at
least a byte of it, and what the reader keeps of an item is a few words: a
footer of N bytes is decoded within 8 x N + 64 MiB above the process's
baseline, however many items it claims, and its Arrow schema with it. An
item that ends without a field Parquet requires is refused as it ends, and
so are row groups listed before the schema they are checked against.

A schema is opened within 8 x N + 512 bytes a schema element + 64 MiB,
whatever its names and depth, in time that grows with its footer.

The footers are read as `import wandb --dry-run` reads a history part: it
opens the file to count its rows, and says why when it cannot."""
import base64

import pytest

import peak_memory
import velmora_proc as vp
from parquet_footer import (REFUSED, SCHEMA_SHAPES, STRUCT, Struct, arrow_schema_chain, arrow_schema_of_empty_fields,
                            column_chunk, footer, one_column, parquet, row_group)

MIB = 1 << 20


def legacy_export(tmp_path, meta):
    """An export folder whose one run's history is a file of this footer."""
    run_dir = tmp_path / "export" / "proj" / "run"
    run_dir.mkdir(parents=True)
    part = run_dir / "qelv_proj_abc1_0.runhistory.parquet"
    part.write_bytes(parquet(meta))
    return str(tmp_path / "export"), str(part)


def dry_run_cost(tmp_path, meta):
    """(peak resident bytes, user processor seconds, stderr) of the dry run."""
    root_dir, _ = legacy_export(tmp_path, meta)
    peak, seconds, status, _, err = peak_memory.measured_cost(["import", "wandb", root_dir, "--dry-run"],
                                                              {"VELMORA_HOST": "127.0.0.1:1"}, timeout=300)
    assert status == 0, err
    return peak * 1024, seconds, err


def dry_run_peak(tmp_path, meta):
    peak, _, err = dry_run_cost(tmp_path, meta)
    return peak, err


def baseline_cost(tmp_path):
    return dry_run_cost(tmp_path / "baseline", footer(one_column(), [row_group([column_chunk()])]))[:2]


def baseline_peak(tmp_path):
    return baseline_cost(tmp_path)[0]


# Footers that claim far more items than what the reader could keep of them
# in their bytes' worth: chunks of a single column listed by the million,
# each an empty struct, and a stored Arrow schema of millions of fields.
@pytest.mark.parametrize("case", ["1 MB of empty column chunks", "4 MB of empty column chunks",
                                  "an Arrow schema of 4 million empty fields"])
def test_a_footer_is_decoded_within_eight_times_its_bytes(tmp_path, case):
    if case.startswith("an Arrow"):
        value = base64.b64encode(arrow_schema_of_empty_fields(4_000_000))
        kv = Struct().binary(1, b"ARROW:schema").binary(2, value).end()
        meta = footer(one_column(), [], [kv])
    else:
        count = (1 if case.startswith("1") else 4) * 1_000_000
        meta = footer(one_column(), [Struct().list(1, STRUCT, b"\x00" * count, count).i64(2, 0).i64(3, 0).end()])
    base = baseline_peak(tmp_path)
    peak, err = dry_run_peak(tmp_path / "footer", meta)
    bound = 8 * len(meta) + 64 * MIB
    print("%s: footer %.1f MiB, %.1f MiB above the baseline, bound %.1f MiB" %
          (case, len(meta) / MIB, (peak - base) / MIB, bound / MIB))
    assert peak - base <= bound, (case, peak - base, bound, err)


def test_items_without_the_fields_parquet_requires_are_refused(tmp_path):
    failures = []
    for i, (name, meta, words) in enumerate(REFUSED):
        root_dir, part = legacy_export(tmp_path / str(i), meta)
        r = vp.run(["import", "wandb", root_dir, "--dry-run"], env={"VELMORA_HOST": "127.0.0.1:1"}, timeout=60)
        want = "  Warning: failed to count rows for wandb-abc1: "
        lines = [line for line in r.stderr.splitlines() if line.startswith(want)]
        if r.status != 0 or not lines or not lines[0].endswith(words):
            failures.append((name, r.status, lines or r.stderr))
    assert not failures, failures


def test_a_footer_of_every_required_field_is_read(tmp_path):
    root_dir, _ = legacy_export(tmp_path, footer(one_column(), [row_group([column_chunk()])]))
    r = vp.run(["import", "wandb", root_dir, "--dry-run"], env={"VELMORA_HOST": "127.0.0.1:1"}, timeout=60)
    assert r.status == 0, r.stderr
    assert "failed to count rows" not in r.stderr, r.stderr


# Each shape at a size and at twice it: its names held a bounded number of
# times, its paths never copied per leaf, its fields never copied into their
# parents. Quadratic, twice the footer would take four times the work.
@pytest.mark.parametrize("shape, size", [
    pytest.param(SCHEMA_SHAPES[0], 400_000, id="a long group name over many leaves"),
    pytest.param(SCHEMA_SHAPES[1], 128 << 10, id="a chain of long names"),
    pytest.param(SCHEMA_SHAPES[2], 1_000_000, id="empty-named leaves")])
def test_a_schema_is_opened_within_its_bound_in_time_linear_in_its_footer(tmp_path, shape, size):
    name, elements = shape
    base_peak, base_seconds = baseline_cost(tmp_path)
    spent = []
    for n in (size, 2 * size):
        schema = elements(n)
        meta = footer(schema, [])
        peak, seconds, err = dry_run_cost(tmp_path / str(n), meta)
        bound = 8 * len(meta) + 512 * len(schema) + 64 * MIB
        print("%s, n=%d: footer %.1f MiB, %.1f MiB above the baseline, bound %.1f MiB, %.2f s above it" %
              (name, n, len(meta) / MIB, (peak - base_peak) / MIB, bound / MIB, seconds - base_seconds))
        assert peak - base_peak <= bound, (name, n, peak - base_peak, bound)
        assert "failed to count rows" not in err, err
        spent.append(seconds - base_seconds)
    # Below a third of a second the work is lost in the noise of a
    # sanitized start.
    assert spent[1] <= 3 * max(spent[0], 0.3), (name, spent)


def test_an_arrow_schema_of_claimed_children_is_refused_within_its_bound(tmp_path):
    # 66 tables each claiming all the bytes left as its children: 65
    # reservations of the whole message before the depth limit.
    value = base64.b64encode(arrow_schema_chain(66, 3_750_000))
    meta = footer(one_column(), [], [Struct().binary(1, b"ARROW:schema").binary(2, value).end()])
    base = baseline_peak(tmp_path)
    peak, err = dry_run_peak(tmp_path / "chain", meta)
    bound = 8 * len(meta) + 64 * MIB
    print("footer %.1f MiB, %.1f MiB above the baseline, bound %.1f MiB" %
          (len(meta) / MIB, (peak - base) / MIB, bound / MIB))
    assert peak - base <= bound, (peak - base, bound)
    # Its claims name more fields than its bytes hold: refused as a bad footer.
    lines = [line for line in err.splitlines() if line.startswith("  Warning: failed to count rows for wandb-abc1: ")]
    assert lines and lines[0].endswith(
        "Parquet metadata has an invalid ARROW:schema: it names more fields than its bytes hold"), err
