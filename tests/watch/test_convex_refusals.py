"""A Convex message the client refuses ends `monitor watch` and `get
incidents` with the reader's reason after the command's own words; a
reason that quotes the message shows no key."""
import threading

import pytest

from conftest import API_KEY, env_for
from fake_convex import LIST
from velmora_proc import run
from waiting import wait_for

READ = "a message of the server could not be read: "


def transition(modifications):
    return ('{"type":"Transition","startVersion":{"querySet":0,"identity":0,"ts":"AAAAAAAAAAA="},'
            '"endVersion":{"querySet":1,"identity":0,"ts":"AAAAAAAAAAA="},"modifications":%s}' % modifications)


def updated(value_text):
    return transition('[{"type":"QueryUpdated","queryId":0,"value":%s,"logLines":[]}]' % value_text)


# The message, its modifications and the modification are open around the
# value: 2046 levels more make 2049.
CASES = {
    "nested past the bound": (updated("[" * 2046 + "]" * 2046), "JSON nested deeper than 2048 levels"),
    "not JSON": ('{"type":"Transition","modifications":[',
                 "parse error at line 1, column 39: syntax error while parsing value - unexpected end of input; "
                 "expected '[', '{', or a literal"),
    "a modification of no known type quoting the key": (
        transition('[{"type":"Echo %s","queryId":0}]' % API_KEY), "unknown modification type `Echo <redacted>`"),
}

COMMANDS = {
    "watch": (["monitor", "watch", "--once"], "Convex watch stream ended before the initial snapshot: "),
    "incidents": (["get", "incidents"], "Convex query failed: runs:listMineForAgent: "),
}


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("case", CASES)
def test_a_refused_message_names_its_reason(fake, home, case, command):
    text, reason = CASES[case]
    args, words = COMMANDS[command]
    fake.silent = True  # the subscription's answer is the test's to send
    result = {}
    t = threading.Thread(target=lambda: result.update(r=run(args, home=home, env=env_for(fake))))
    t.start()
    wait_for(lambda: fake.queries(LIST), what="the command's subscription")
    [conn] = list(fake.conns)
    conn.send_text(text)
    t.join()
    r = result["r"]
    assert (r.status, r.stdout) == (1, "")
    assert r.stderr == 'Error: "%s%s%s"\n' % (words, READ, reason)
    assert API_KEY not in r.stderr
