"""A service may quote a credential inside a longer encoded text: the
`Authorization` header it was sent ("Bearer KEY") in base64, where the key
stands at any of three byte offsets; or a key beyond ASCII echoed byte for
byte in a reply labelled Latin-1, which velmora reads as characters. Neither
reaches standard output or error; the failure is still reported. The import
worker knows every credential it holds before the claim, so a claim error
that echoes them shows none."""
import base64
import json
import os
import sys

import velmora_proc
from credential_forms import echo_text, leaks
from fake_read_api import FakeReadApi

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "import_job"))

from import_job_stack import Stack  # noqa: E402

KEY = "vk+live/4f2c9e=Q7"
# "ä" and "ö" in UTF-8: each byte read as Latin-1 becomes a character.
WIDE_KEY = "p\u00e4ssw\u00f6rd-0a1b2c"


def base64_forms(raw):
    """`raw` in base64 as services write it: standard and URL-safe
    alphabets, padded and not."""
    standard = base64.b64encode(raw).decode()
    url_safe = base64.urlsafe_b64encode(raw).decode()
    return [standard, standard.rstrip("="), url_safe, url_safe.rstrip("=")]


def stable_stretch(key, skip):
    """The characters of base64(`skip` bytes + key + more) that depend on
    the key's bytes alone, in both alphabets."""
    encoded = base64.b64encode(b"\0" * skip + key + b"\0\0\0")
    first, end = (8 * skip + 5) // 6, 8 * (skip + len(key)) // 6
    stretch = encoded[first:end].decode()
    return [stretch, stretch.replace("+", "-").replace("/", "_")]


def get_projects(tmp, api_key, reply):
    with FakeReadApi() as fake:
        fake.route("GET", "/v1/metadata/projects", reply)
        env = {"VELMORA_API_KEY": api_key, "VELMORA_HOST": "127.0.0.1:1",
               "VELMORA_METADATA_URL": fake.url + "/meta", "VELMORA_ASSETS_URL": fake.url + "/assets",
               "VELMORA_METRICS_URL": fake.url + "/metrics"}
        out = velmora_proc.run(["get", "projects"], home=tmp, env=env)
        assert fake.requests_to("/v1/metadata/projects"), "the request was never made"
    return out


def test_a_bearer_header_echoed_in_base64_at_each_offset_is_redacted(tmp_path):
    # "Bearer " puts the key at offset 1 (mod 3); one more byte in front
    # at 2, two more at 0; each followed by more text or not.
    echoed = []
    for head in (b"Bearer ", b"xBearer ", b"xyBearer "):
        for tail in (b"", b"\r\n"):
            echoed += base64_forms(head + KEY.encode() + tail)
    body = "invalid authorization: " + " ".join('"%s"' % e for e in echoed)
    out = get_projects(str(tmp_path), KEY, {"status": 401, "body": body})
    shown = out.stdout + out.stderr
    assert out.status == 1, shown
    # Each echo goes whole, and nothing else of the reply.
    redacted = " ".join(['\\"<redacted>\\"'] * len(echoed))
    assert "API error 401 Unauthorized: invalid authorization: " + redacted + '"\n' in out.stderr, out.stderr
    for skip in range(3):
        for stretch in stable_stretch(KEY.encode(), skip):
            assert stretch not in shown, (skip, stretch, shown)
    assert leaks({"stdout": out.stdout, "stderr": out.stderr}, (KEY,)) == []


def test_a_key_echoed_in_a_latin1_reply_is_redacted(tmp_path):
    # The service echoes the header's bytes as they came and labels its
    # reply Latin-1: velmora reads each byte as a character.
    raw = WIDE_KEY.encode()
    misread = raw.decode("latin-1")
    body = b"bad key " + raw + b"; as JSON: " + json.dumps(misread).encode()
    reply = {"status": 401, "body": body, "headers": {"Content-Type": "text/plain; charset=ISO-8859-1"}}
    out = get_projects(str(tmp_path), WIDE_KEY, reply)
    shown = out.stdout + out.stderr
    assert out.status == 1, shown
    assert 'API error 401 Unauthorized: bad key <redacted>; as JSON: \\"<redacted>\\""\n' in out.stderr, out.stderr
    assert misread not in shown and WIDE_KEY not in shown
    # The misread form is found however the service escaped it.
    assert json.dumps(misread)[1:-1] not in shown


EXECUTOR_KEY = "exec+key/5b1d9e=Xy"
WANDB_KEY = "wandb+key/c47e21=Zq"
CH_PASSWORD = "ch+pass/98aa0f=Pw"
AXIOM_TOKEN = "axiom+tok/3f6c2b=Ax"


def run_job(stack, **env):
    out = stack.run("job-1", **env)
    texts = {"stdout": out.stdout, "stderr": out.stderr}
    for i, r in enumerate(stack.cp.requests):
        texts["control-plane %s body %d" % (r.endpoint, i)] = r.body or b""
    return out, texts


def test_a_claim_refusal_echoing_the_workers_credentials_shows_none(tmp_path):
    """The control plane refuses the claim with a text that quotes every
    credential the worker read from its environment, the Axiom token among
    them even where no events are shipped."""
    secrets = (EXECUTOR_KEY, CH_PASSWORD, AXIOM_TOKEN)
    stack = Stack(executor_key=EXECUTOR_KEY, wandb_key=WANDB_KEY, ch_password=CH_PASSWORD, axiom_token=AXIOM_TOKEN)
    try:
        stack.add_job("job-1", projects=["P"])
        for env in ({}, {"AXIOM_DATASET": None}):
            stack.cp.script("claim", {"status": 400, "raw": echo_text(secrets)})
            out, texts = run_job(stack, **env)
            assert out.status == 1, (out.stdout, out.stderr)
            assert "Control-plane POST claim failed (400 Bad Request)" in out.stderr, out.stderr
            assert "<redacted>" in out.stderr, out.stderr
            assert leaks(texts, secrets) == [], env
    finally:
        stack.stop()


def test_the_claimed_wandb_key_is_known_before_anything_quotes_the_reply(tmp_path):
    """A claim whose W&B URL may not carry the key is reported as a failure;
    the control plane's answer to that report echoes the key it handed out."""
    secrets = (EXECUTOR_KEY, WANDB_KEY, CH_PASSWORD, AXIOM_TOKEN)
    stack = Stack(executor_key=EXECUTOR_KEY, wandb_key=WANDB_KEY, ch_password=CH_PASSWORD, axiom_token=AXIOM_TOKEN)
    try:
        stack.cp.script("fail", *([{"status": 500, "raw": echo_text(secrets)}] * 8))
        stack.add_job("job-1", projects=["P"], wandb_base_url="ftp://127.0.0.1:1/")
        out, texts = run_job(stack)
        assert "Claimed wandb_base_url cannot receive the W&B key" in out.stderr, out.stderr
        # Each failed report is logged with the reply it got.
        assert len(stack.cp.requests_to("fail")) >= 2, out.stderr
        assert "Control-plane POST fail failed (500 Internal Server Error)" in out.stdout, out.stdout
        assert "<redacted>" in out.stdout, out.stdout
        assert leaks(texts, secrets) == []
    finally:
        stack.stop()
