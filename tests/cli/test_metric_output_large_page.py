"""One large page of JSON metric rows, read a row at a time, makes the same
document, byte for byte, as when each page was read whole into a tree: the
digests below are of the output of that way, made once from these pages.
The page holds what a reader can trip on (numbers in every notation,
escapes, nesting, rows that are not objects, white space between tokens)
and a first "data" member larger than what is gathered before it is handed
on, which the last one replaces; in the second page one row repeats a
member name, which has the page read again with each row as a tree."""
import hashlib
import os
import subprocess

import pytest

import velmora_proc
from read_api_env import fake, module_fake, service_env  # noqa: F401 (fixtures)
from waiting import scaled

ODD_VALUES = ["1E2", "-0", "-0.0", "2.5e-7", "1e300", "12345678901234567890", "-9223372036854775808", "0.1",
              "1e16", "123456789012345678901", "true", "null", '""', "[]", "{}", "[[]]"]
ODD_TEXT = r'"tab\tline\nquote\" back\\ \u0001 \u00e9 \ud83d\ude00 \/ \u2028 \u0085 é \u200b"'
NESTED = '{"nested":{"deep":[1,{"k":[2,3]}]},"e":[],"o":{},"s":' + ODD_TEXT + '}'


def row(i):
    if i % 97 == 0:
        return '{"step":%d,"value":%s}' % (i, ODD_VALUES[(i // 97) % len(ODD_VALUES)])
    if i % 89 == 0:
        return '{ "step" : %d , "text" : %s }' % (i, ODD_TEXT)
    if i % 101 == 0:
        return [NESTED, str(i), '"%d"' % i, "null", "[1,[2,[3]]]"][(i // 101) % 5]
    return ('{"run_id":"r1","metric":"train/loss","step":%d,"value":%d.%03d,"wall_time":"2026-12-14T12:00:%02d.000Z"}'
            % (i, i // 7, i % 1000, i % 60))


def page(rows, repeated_name):
    first = ",".join(row(i) for i in range(rows // 2, rows))  # replaced by the last "data"
    data = [row(i) for i in range(rows)]
    if repeated_name:
        data[-3] = '{"a":1,"b":[2],"a":{"c":[3,{"d":1,"d":2}]}}'
    return ('{"data":[%s],"other":{"data":[1],"x":[{"y":null}]},\n"data" : [\n%s\n],"continuation":null}'
            % (first, ",\n".join(data))).encode()


ROWS = 40000  # about 3 MB
# sha256 and length of each output, as the whole-page reader made them.
EXPECTED = {
    (False, "pretty"): ("309f5224f7996d9fe99f741f6d65ed270a7de695d96e532d0237b18a1f565c6a", 6168531),
    (True, "pretty"): ("9aec0254aa5459ed10ef09614e005e4118ca5eccb1ec8ee93008d4eeddb39101", 6168521),
    (False, "compact"): ("3122b53f15036c68669fc31fd68af86594e182a30360271d0579ce9757e1dd71", 4189155),
    (True, "compact"): ("e5c6762cfcd0a3de8645e6c771a866726a451ec0e71b4afd55588228c4635fa1", 4189080),
}


def output_of(fake, home, layout):
    env = velmora_proc.clean_env(home, service_env(fake))
    if layout == "pretty":
        p = subprocess.run([velmora_proc.VELMORA_BIN, "get", "metrics", "--runs", "r1"], env=env, cwd=home,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=scaled(120))
        return p.returncode, p.stderr.decode(errors="replace"), p.stdout
    p = subprocess.run([velmora_proc.VELMORA_BIN, "get", "metrics", "--runs", "r1", "--format", "json", "-o",
                        "out.json"], env=env, cwd=home, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=scaled(120))
    with open(os.path.join(home, "out.json"), "rb") as f:
        return p.returncode, p.stderr.decode(errors="replace"), f.read()


@pytest.mark.parametrize("repeated_name", [False, True], ids=["rows as read", "rows as trees"])
@pytest.mark.parametrize("layout", ["pretty", "compact"])
def test_one_large_page_makes_the_same_document(fake, tmp_path, repeated_name, layout):
    fake.route("POST", "/v1/metrics/query", {"body": page(ROWS, repeated_name)})
    status, err, out = output_of(fake, str(tmp_path), layout)
    assert status == 0, err
    assert (hashlib.sha256(out).hexdigest(), len(out)) == EXPECTED[(repeated_name, layout)]
