"""Every scalar value reaches the service as a text that reads back as the
very same double: six decimals when they are enough, as many more as the
value needs otherwise, online and through `sync` after a kill."""
import struct

import velmora_proc
from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import registered, start, wait_for

# Learning rates, small losses, counts and step-like values, the extremes of
# a double and a negative zero, beside values six decimals hold exactly.
VALUES = [3e-7, -4.4e-9, 0.1234567891, 1234567.0, 1734567890.123, 1e308, 5e-324, -0.0, 1.5, 0.25]
NAMES = ["v%d" % i for i in range(len(VALUES))]
ENV = {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"}


def bits(x):
    return struct.pack("<d", x)


def check_landed(fake):
    texts = {r[1]: r[3] for r in fake.datapoints}
    assert sorted(texts) == sorted(NAMES), texts
    for name, v in zip(NAMES, VALUES):
        text = texts[name]
        assert bits(float(text)) == bits(v), (v, text)
        whole, point, decimals = text.partition(".")
        assert point and len(decimals) >= 6 and decimals.isdigit(), text  # fixed notation, at least six
    # Six decimals stay the form of a value they hold; the others get more.
    assert texts["v0"] == "0.0000003" and texts["v1"] == "-0.0000000044" and texts["v2"] == "0.1234567891"
    assert texts["v3"] == "1234567.000000" and texts["v7"] == "-0.000000" and texts["v8"] == "1.500000"


def log_values(home, fake):
    sim = start(home, fake, ENV)
    sim.init(project="p", name="n", metric_names=NAMES)
    registered(sim)
    sim.metrics(1, VALUES)
    return sim


def test_the_reporter_sends_every_value_with_all_its_digits(home, fake):
    sim = log_values(home, fake)
    sim.stop()
    sim.close_socket()
    assert sim.wait() == 0, sim.debug_log()[-3000:]
    check_landed(fake)


def test_sync_sends_every_value_with_all_its_digits(home, fake):
    sim = log_values(home, fake)
    wait_for(lambda: any(r.get("type") == "m" for r in sim.wal()), what="the row in the log")
    sim.kill()
    sim.wait()
    assert not fake.datapoints
    r = velmora_proc.run(["sync", sim.run_dir], home=home, env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url})
    assert r.status == 0, r.stdout + r.stderr
    check_landed(fake)
