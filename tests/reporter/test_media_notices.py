"""Media notices of the online reporter against the fake ingest service: at
most ten uploads at once, sniffed content types, the register members, the
staging files deleted after success, and bad files that only warn."""
import os

import pytest

from fake_ingest import FakeIngest
from online_run import home  # noqa: F401 (fixture)
from online_run import RUN_ID, logged, registered, start, wait_for

KEY = f"sk-{RUN_ID}"
PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 32
WAV = b"RIFF\x24\0\0\0WAVEfmt " + b"\0" * 32


@pytest.fixture
def fake():
    with FakeIngest() as f:
        yield f


def stage(dir_, name, data):
    os.makedirs(dir_, exist_ok=True)
    p = os.path.join(dir_, name)
    with open(p, "wb") as f:
        f.write(data)
    return p


def puts(fake):
    return [r for r in fake.requests if r.method == "PUT"]


def media_registrations(fake):
    return [r.json for r in fake.requests_to("/ingest/media/register")]


def test_twelve_notices_upload_at_most_ten_at_once(home, fake):
    sim = start(home, fake)
    sim.init(project="p", name="n")
    registered(sim)
    staging = os.path.join(home, "staging")
    # Each upload's reply waits at the gate, its permit held: ten get in,
    # the other two wait for a permit until the gate opens.
    fake.script("PUT /_upload", *([{"gate": "uploads"}] * 12))
    paths = []
    for i in range(12):
        data, name = (PNG, f"img{i}.png") if i % 2 == 0 else (WAV, f"clip{i}.wav")
        paths.append(stage(staging, name, data))
        sim.media(i, [{"path": paths[-1], "key": f"media/{i}", "media_type": "image" if i % 2 == 0 else "audio",
                       "caption": f"c{i}", **({"sample_rate": 16000} if i % 2 else {})}])
    wait_for(lambda: len(puts(fake)) >= 10, timeout=20, what="ten uploads held")
    assert len(puts(fake)) == 10
    assert media_registrations(fake) == []
    fake.open_gate("uploads")
    wait_for(lambda: len(media_registrations(fake)) == 12, timeout=20, what="twelve registrations")
    assert len(puts(fake)) == 12

    regs = sorted(media_registrations(fake), key=lambda b: b["step"])
    for i, body in enumerate(regs):
        expected = {"run_id": RUN_ID, "storage_key": KEY, "step": i, "key": f"media/{i}",
                    "media_type": "image" if i % 2 == 0 else "audio", "caption": f"c{i}"}
        if i % 2:
            expected["sample_rate"] = 16000
        assert body == expected
        assert list(body) == list(expected)
    types = sorted(u.content_type for u in fake.uploads.values())
    assert types == ["audio/wav"] * 6 + ["image/png"] * 6
    # A staging file goes once its registration has been answered, a moment
    # after the service saw the request.
    wait_for(lambda: not any(os.path.exists(p) for p in paths), timeout=10, what="staging files deleted")
    sim.close_socket()
    assert sim.wait() == 0


def test_missing_and_linked_files_only_warn_and_the_rest_goes_on(home, fake):
    sim = start(home, fake)
    sim.init(project="p", name="n")
    registered(sim)
    staging = os.path.join(home, "staging")
    first = stage(staging, "a.png", PNG)
    secret = stage(home, "secret.txt", b"not for upload")
    link = os.path.join(staging, "link.png")
    os.symlink(secret, link)
    last = stage(staging, "c.png", PNG)
    missing = os.path.join(staging, "missing.png")
    sim.media(5, [{"path": first, "key": "a"}, {"path": missing, "key": "b"},
                  {"path": link, "key": "l"}, {"path": last, "key": "c"}])
    wait_for(lambda: len(media_registrations(fake)) == 2, what="two uploads")
    wait_for(lambda: not os.path.exists(last), what="last staging file deleted")
    assert [b["key"] for b in media_registrations(fake)] == ["a", "c"]
    assert not os.path.exists(first)
    assert os.path.islink(link) and os.path.exists(secret)
    wait_for(lambda: logged(sim, f"Media upload failed for {missing}: Failed to open {missing}"),
             what="warning for the missing file")
    assert logged(sim, f"Media upload failed for {link}: Failed to open {link}")

    # A failed upload leaves its staging file; the reporter carries on.
    failing = stage(staging, "d.png", PNG)
    fake.script("POST /ingest/media/register", *([{"status": 400}] * 1))
    sim.media(6, [{"path": failing, "key": "d"}])
    wait_for(lambda: logged(sim, f"Media upload failed for {failing}"), what="upload failure")
    assert os.path.exists(failing)
    sim.stop(kind="exit", payload={"code": 0})
    sim.close_socket()
    assert sim.wait() == 0
    assert [s["stop"]["kind"] for s in fake.stops] == ["exit"]
