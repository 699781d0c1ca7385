"""A Convex-backed command (`monitor watch --once`, `get incidents`) run
against a fake whose answer to the command's subscription the test sends
itself, with the command's peak memory."""
import threading

from fake_convex import FakeConvex, LIST
from peak_memory import measured_run
from waiting import wait_for


def measured_answer(send, command, timeout=120):
    """(peak KiB, status, stdout, stderr) of `command` against a fake that
    answers its subscription with what `send` sends on the connection."""
    with FakeConvex() as fake:
        fake.silent = True  # the subscription's answer is the test's to send
        env = {"VELMORA_HOST": "127.0.0.1:%d" % fake.port, "VELMORA_API_KEY": "k-1"}
        result = {}

        def run():
            result["run"] = measured_run(list(command), env, timeout=timeout)

        t = threading.Thread(target=run)
        t.start()
        wait_for(lambda: fake.queries(LIST), what="the command's subscription")
        [conn] = list(fake.conns)
        send(conn)
        t.join()
        return result["run"]
