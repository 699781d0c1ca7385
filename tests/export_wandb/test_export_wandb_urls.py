"""`export wandb` sends the W&B key only over https or plain http to this
machine: any other --base-url is refused before the first request. The
remote host is a recorder on an address of its own inside a network
namespace where nothing but loopback exists, so a key that did go out in
the clear is seen there and goes nowhere else."""
import http.server
import tempfile
import threading

import own_network
import velmora_proc
from conftest import KEY

REMOTE_HOST = "10.255.0.7"


class _Recorder(http.server.BaseHTTPRequestHandler):
    seen = []

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        self.seen.append((self.command, self.path, list(self.headers.items())))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    do_GET = do_POST


def _remote_base_url_scenario(extra):
    own_network.add_address(REMOTE_HOST)
    _Recorder.seen = []
    server = http.server.ThreadingHTTPServer((REMOTE_HOST, 0), _Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        base_url = "http://%s:%d" % server.server_address
        with tempfile.TemporaryDirectory() as home:
            out = velmora_proc.run(["export", "wandb", "--entity", "E", "--project", "P", "--base-url", base_url,
                                    "--api-key", KEY, *extra], home=home, timeout=60)
        return out, list(_Recorder.seen)
    finally:
        server.shutdown()
        server.server_close()


def test_key_is_not_sent_over_plain_http_off_this_machine():
    for extra in ([], ["--execute"]):
        out, seen = own_network.run(_remote_base_url_scenario, extra)
        assert seen == []
        assert out.status == 1
        assert out.stderr == ('Error: "--base-url cannot receive the W&B key: '
                              'plain http is only allowed to a loopback host"\n')
        assert out.stdout == ""
        assert KEY not in out.stdout + out.stderr
