"""`velmora import-job wandb` against a claim reply nested deep: nested past
2048 levels it fails the job as a malformed claim does, naming the cause."""
import json

import pytest

PREFIX = "Invalid control-plane response for claim: "


def claim_with_member(stack, member_text):
    """The job's claim reply, as raw text, with one more member second (the
    member after it made ordered_json copy it, level by level)."""
    claim = json.dumps(stack.cp.jobs["job-1"]["claim"])
    assert claim.startswith('{"job": ')
    job_end = claim.index(', "connection": ')
    return claim[:job_end] + ', "zz": %s' % member_text + claim[job_end:]


@pytest.mark.parametrize("member,cause", [
    ("[" * 100000 + "]" * 100000, "JSON nested deeper than 2048 levels"),
    ("[1,", "parse error at line 1, column "),
], ids=["deep", "malformed"])
def test_claim_nested_too_deep_fails_as_a_malformed_one(stack, member, cause):
    stack.add_job("job-1")
    stack.cp.script("claim", {"status": 200, "raw": claim_with_member(stack, member)})
    out = stack.run("job-1")
    assert out.status == 1, out.stderr[-3000:]
    assert out.stderr.strip().splitlines()[-1].startswith('Error: "%s%s' % (PREFIX, cause))
    assert [f.json["error"].startswith(PREFIX + cause) for f in stack.cp.requests_to("fail")] == [True]
    assert stack.cp.requests_to("heartbeat") == []
    stack.assert_secrets_kept(out)
