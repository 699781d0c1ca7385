"""logout: removes one host's key from ~/.velmora/config.toml and keeps the rest."""
import os
import stat

import pytest

import velmora_proc


def config_path(home):
    return os.path.join(home, ".velmora", "config.toml")


def write_config(home, text, mode=0o644):
    os.makedirs(os.path.join(home, ".velmora"), exist_ok=True)
    with open(config_path(home), "w") as f:
        f.write(text)
    os.chmod(config_path(home), mode)


def read_config(home):
    with open(config_path(home)) as f:
        return f.read()


TWO_HOSTS = (
    '[hosts."localhost:3000"]\napi_key = "k1"\n\n'
    '[hosts."app.example.test"]\napi_key = "k2"\n'
)


def test_logout_removes_one_host_and_keeps_the_other(home):
    write_config(home, TWO_HOSTS + "\n[reporter]\nmode = \"offline\"\nsnapshot_interval_secs = 3\n")
    r = velmora_proc.run(["logout", "--host", "http://localhost:3000/"], home=home)
    assert r.status == 0, r.stderr
    assert r.stderr == "Removed API key for host: localhost:3000\n"
    assert r.stdout == ""
    assert read_config(home) == (
        '[hosts."app.example.test"]\napi_key = "k2"\n\n[reporter]\nmode = "offline"\n')
    assert stat.S_IMODE(os.stat(config_path(home)).st_mode) == 0o600


def test_logout_of_last_host_leaves_zero_bytes(home):
    write_config(home, '[hosts."app.example.test"]\napi_key = "k2"\n')
    r = velmora_proc.run(["logout"], home=home, env={"VELMORA_HOST": "https://app.example.test/"})
    assert r.status == 0, r.stderr
    # Without --host the host is shown as resolved, scheme included.
    assert r.stderr == "Removed API key for host: https://app.example.test\n"
    assert os.path.getsize(config_path(home)) == 0


@pytest.mark.parametrize("content", [
    None,                                   # no file at all
    '[hosts.other]\napi_key = "k"\n',       # no entry for the host
    'not = [valid toml\n',                  # unreadable as the schema
    '[hosts.localhost]\napi_key = 5\n',
])
def test_logout_without_an_entry_changes_nothing(home, content):
    if content is not None:
        write_config(home, content)
    r = velmora_proc.run(["logout", "--host", "localhost"], home=home)
    assert r.status == 0, r.stderr
    assert r.stderr == "No API key found for host: localhost\n"
    if content is None:
        assert not os.path.exists(os.path.join(home, ".velmora"))
    else:
        assert read_config(home) == content
        assert stat.S_IMODE(os.stat(config_path(home)).st_mode) == 0o644


def test_logout_ignores_project_and_explicit_config_files(home):
    write_config(home, TWO_HOSTS)
    project = os.path.join(home, "project")
    os.makedirs(project)
    with open(os.path.join(project, "velmora.toml"), "w") as f:
        f.write('[hosts."localhost:3000"]\napi_key = "project"\n')
    r = velmora_proc.run(["logout", "--host", "localhost:3000"], home=home, cwd=project,
                         env={"VELMORA_CONFIG": os.path.join(project, "velmora.toml")})
    assert r.status == 0, r.stderr
    assert read_config(home) == '[hosts."app.example.test"]\napi_key = "k2"\n'
    with open(os.path.join(project, "velmora.toml")) as f:
        assert "project" in f.read()


def test_logout_with_unreadable_file_reports_error(home):
    write_config(home, "")
    os.remove(config_path(home))
    os.makedirs(config_path(home))  # a directory where the file should be
    r = velmora_proc.run(["logout", "--host", "localhost"], home=home)
    assert r.status == 1
    assert r.stderr.startswith("Error: ")
    assert "config.toml" in r.stderr
