"""The source checks that scripts/test runs before the suite: each catches
what it is for when it is planted in a copy of the tree, and passes the
tree as it is."""
import os
import shutil
import subprocess
import sys

import pytest

TOP = os.environ.get("VELMORA_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def tree(tmp_path):
    shutil.copytree(os.path.join(TOP, "src"), tmp_path / "src")
    shutil.copy(os.path.join(TOP, "ARCHITECTURE.md"), tmp_path / "ARCHITECTURE.md")
    return tmp_path


def run(script, root):
    return subprocess.run([sys.executable, os.path.join(TOP, "scripts", script), "--root", str(root)],
                          capture_output=True, text=True, timeout=120)


def plant(root, rel, text):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a") as f:
        f.write(text)


@pytest.mark.parametrize("script", ["check_floors", "check_co_await"])
def test_the_tree_as_it_is_passes(tree, script):
    r = run(script, tree)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("rel,text,expected", [
    # A floor reaching up: cli may not use the reporter.
    ("src/cli/planted.cpp", '#include "reporter/reporter.hpp"\n', "cli -> reporter is not in cli's"),
    # Sideways on one floor, not named in the sentence: watch may not use import_wandb.
    ("src/watch/planted.cpp", '#include "import_wandb/scanner.hpp"\n', "watch -> import_wandb"),
    # The bottom floor uses nothing, even through a relative include.
    ("src/basics/planted.cpp", '#include "../config/environment.hpp"\n', "basics -> config"),
    # Logging takes its layers from above: it may not reach up to Sentry.
    ("src/logging/planted.cpp", '#include "sentry/sentry.hpp"\n', "logging -> sentry is not in logging's"),
    # A circle: formats back into import_wandb.
    ("src/formats/planted.hpp", '#include "import_wandb/converter.hpp"\n', "these folders use each other"),
    # A new folder the page does not describe.
    ("src/newfloor/x.cpp", '#include "basics/error.hpp"\n', "no line for the folder src/newfloor"),
])
def test_check_floors_refuses_an_include_the_page_does_not_allow(tree, rel, text, expected):
    plant(tree, rel, text)
    r = run("check_floors", tree)
    assert r.returncode == 1
    assert expected in r.stdout, r.stdout


def test_check_floors_reads_the_page_so_widening_a_sentence_allows_the_include(tree):
    plant(tree, "src/watch/planted.cpp", '#include "import_wandb/scanner.hpp"\n')
    page = (tree / "ARCHITECTURE.md").read_text()
    line = next(l for l in page.splitlines() if l.startswith("- floor 12, `watch`"))
    page = page.replace(line, line.replace("Uses `basics`,", "Uses `basics`, `import_wandb`,"))
    (tree / "ARCHITECTURE.md").write_text(page)
    r = run("check_floors", tree)
    assert r.returncode == 0, r.stdout


def test_check_floors_refuses_a_folder_line_without_its_uses_sentence(tree):
    page = (tree / "ARCHITECTURE.md").read_text()
    line = next(l for l in page.splitlines() if l.startswith("- floor 10, `sync_state`"))
    page = page.replace(line, line[:line.index("Uses ")] + "It uses what it needs.")
    (tree / "ARCHITECTURE.md").write_text(page)
    r = run("check_floors", tree)
    assert r.returncode == 1
    assert "`sync_state` needs one \"Uses ...\" sentence" in r.stdout


@pytest.mark.parametrize("code,flagged", [
    ("    if (co_await f()) return;\n", True),
    ("    while (!(co_await next()).empty()) {}\n", True),
    ("    switch (co_await kind()) { default: break; }\n", True),
    ("    for (int i = 0; co_await more(i); ++i) {}\n", True),
    ("    if (a &&\n        co_await f()) {}\n", True),
    # Awaited into a variable first, or in the if's init-statement: allowed.
    ("    auto r = co_await f();\n    if (r) return;\n", False),
    ("    if (auto r = co_await f(); !r) co_return;\n", False),
    # The awaited call in the body, not the condition.
    ("    if (ready) co_await f();\n", False),
    # Words in comments and strings are not code.
    ('    // if (co_await f()) is what GCC 12 gets wrong\n    log("if (co_await x)");\n', False),
    ("    const char* s = R\"(if (co_await x))\";\n    int n = 65'536;\n", False),
])
def test_check_co_await_flags_an_await_in_a_condition(tmp_path, code, flagged):
    # The check judges each file by itself: a tree of the planted file alone
    # shows what it flags, without reading the whole copy again for each
    # case (the tree as it is passes above).
    plant(tmp_path, "src/basics/planted.cpp", "void planted() {\n" + code + "}\n")
    r = run("check_co_await", tmp_path)
    assert (r.returncode == 1) == flagged, r.stdout
    if flagged:
        assert "src/basics/planted.cpp:" in r.stdout
