"""A real browser talks through palinor-gateway.

Headless Chromium loads a page from a small loopback web server; the page's script opens a
WebSocket through the gateway (plain ws:// and TLS wss://) to an echo target, sends a text
message and then 100000 binary bytes, collects the binary echo (arraybuffer), and posts what
it saw back to the web server. The gateway, the stub verification service, the echo target
and the page server are all started here, on free 127.0.0.1 ports, and stopped at the end.

Run: /usr/bin/python3 browser_echo_test.py --gateway PATH --support tests/support
"""
import argparse
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
BULK = 100000
TEXT = "Grüße from Chromium \u2713"

PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>waiting</title></head><body>
<script>
const CASES = __CASES__;
const TEXT = __TEXT__;
const BULK = __BULK__;

function bulkPayload(seed) {
  const b = new Uint8Array(BULK);
  for (let i = 0; i < BULK; i++) b[i] = (i * 7 + seed) & 255;
  return b;
}
function concat(parts, total) {
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

function run(c, seed) {
  return new Promise(resolve => {
    const r = {name: c.name, messages: 0, nonBinary: 0};
    const textBytes = new TextEncoder().encode(TEXT + " " + c.name);
    const bulk = bulkPayload(seed);
    let stage = "open", parts = [], got = 0;
    const ws = new WebSocket(c.url);
    ws.binaryType = "arraybuffer";
    const finish = () => { clearTimeout(timer); resolve(r); };
    const timer = setTimeout(() => { r.error = "timeout in " + stage; ws.close(); finish(); }, 15000);
    ws.onopen = () => {
      r.extensions = ws.extensions;
      stage = "text";
      ws.send(TEXT + " " + c.name);
    };
    ws.onmessage = ev => {
      r.messages++;
      if (!(ev.data instanceof ArrayBuffer)) { r.nonBinary++; return; }
      const chunk = new Uint8Array(ev.data);
      parts.push(chunk); got += chunk.length;
      if (stage === "text" && got >= textBytes.length) {
        r.echo = new TextDecoder().decode(concat(parts, got));
        parts = []; got = 0; stage = "bulk";
        ws.send(bulk);
      } else if (stage === "bulk" && got >= BULK) {
        const back = concat(parts, got);
        r.bulkLength = back.length;
        r.bulkEqual = back.length === BULK && back.every((v, i) => v === bulk[i]);
        stage = "done";
        ws.close(1000, "done");
      }
    };
    ws.onerror = () => { r.error = r.error || ("websocket error in " + stage); };
    ws.onclose = ev => {
      r.closeCode = ev.code;
      if (stage !== "done") r.error = (r.error || "") + " closed (" + ev.code + ") in " + stage;
      finish();
    };
  });
}

(async () => {
  const results = [];
  let seed = 1;
  for (const c of CASES) results.push(await run(c, seed++));
  document.title = "done";
  await fetch("/result", {method: "POST", body: JSON.stringify(results)});
})();
</script></body></html>
"""


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((LOOPBACK, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class LineReader:
    """Collects the output lines of a child process on a thread."""

    def __init__(self, proc):
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, args=(proc.stdout,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, prefix, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            if line.startswith(prefix):
                return line
        return None


class PageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, page):
        super().__init__((LOOPBACK, 0), PageHandler)
        self.page = page.encode("utf-8")
        self.results = queue.Queue()


class PageHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.path != "/":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(self.server.page)))
        self.end_headers()
        self.wfile.write(self.server.page)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(204)
        self.end_headers()
        self.server.results.put(body.decode("utf-8"))


class Processes:
    """Children of this test, each ended by its own process group at the end."""

    def __init__(self):
        self.procs = []

    def start(self, cmd, **kw):
        proc = subprocess.Popen(cmd, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def stop_all(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except OSError:
                    pass
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()


def make_cert(workdir):
    key, cert = os.path.join(workdir, "key.pem"), os.path.join(workdir, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return key, cert


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--support", required=True, help="folder with stub_verifier.py and echo_target.py")
    ap.add_argument("--chromium", default="/usr/bin/chromium")
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="pgw-browser-")
    procs = Processes()
    failures = []
    gateway_log = os.path.join(workdir, "gateway.log")
    try:
        key, cert = make_cert(workdir)
        python = "/usr/bin/python3"
        stub = procs.start([python, os.path.join(args.support, "stub_verifier.py"), "--port", "0"],
                           stdout=subprocess.PIPE, text=True)
        echo = procs.start([python, os.path.join(args.support, "echo_target.py"), "--port", "0"],
                           stdout=subprocess.PIPE, text=True)
        stub_out, echo_out = LineReader(stub), LineReader(echo)
        stub_line, echo_line = stub_out.wait_for("LISTEN", 10), echo_out.wait_for("LISTEN", 10)
        if not stub_line or not echo_line:
            raise RuntimeError("stub verifier or echo target did not start")
        stub_port, echo_port = int(stub_line.split()[1]), int(echo_line.split()[1])

        plain_port, tls_port = free_port(), free_port()
        config = os.path.join(workdir, "gateway.yaml")
        verify_url = f"http://{LOOPBACK}:{stub_port}/api/wsproxy/v1/verify"
        with open(config, "w") as f:
            f.write(f"""gwservers:
  - listen: "{LOOPBACK}:{plain_port}"
    checktoken:
      url: "{verify_url}"
  - listen: "{LOOPBACK}:{tls_port}"
    ssl:
      key: "{key}"
      cert: "{cert}"
    checktoken:
      url: "{verify_url}"
loglevel:
  info: true
""")
        with open(gateway_log, "w") as log:
            gateway = procs.start([args.gateway, "-c", config], stdout=log, stderr=subprocess.STDOUT)
        for port in (plain_port, tls_port):
            if not wait_listening(port, gateway, 15):
                raise RuntimeError(f"gateway is not listening on {port}")

        # The client's path and query reach the stub, whose query picks the answer: here the
        # echo target's port.
        cases = [
            {"name": "plain", "url": f"ws://{LOOPBACK}:{plain_port}/browser/plain?port={echo_port}"},
            {"name": "tls", "url": f"wss://{LOOPBACK}:{tls_port}/browser/tls?port={echo_port}"},
        ]
        page = (PAGE.replace("__CASES__", json.dumps(cases)).replace("__TEXT__", json.dumps(TEXT))
                .replace("__BULK__", str(BULK)))
        pages = PageServer(page)
        threading.Thread(target=pages.serve_forever, daemon=True).start()

        profile = os.path.join(workdir, "chromium-profile")
        os.mkdir(profile)
        with open(os.path.join(workdir, "chromium.log"), "w") as log:
            procs.start([args.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                         "--ignore-certificate-errors", f"--user-data-dir={profile}",
                         f"http://{LOOPBACK}:{pages.server_address[1]}/"],
                        stdout=log, stderr=subprocess.STDOUT)
        try:
            results = json.loads(pages.results.get(timeout=25))
        except queue.Empty:
            raise RuntimeError("the page reported nothing within 25 s")
        pages.shutdown()

        by_name = {r["name"]: r for r in results}
        for case in cases:
            name = case["name"]
            r = by_name.get(name, {})
            expect_text = f"{TEXT} {name}"
            checks = [
                ("no error", not r.get("error"), r.get("error")),
                ("text echoed", r.get("echo") == expect_text, repr(r.get("echo"))),
                ("bulk echoed byte-exact", r.get("bulkEqual") is True,
                 f"{r.get('bulkLength')} bytes back, equal={r.get('bulkEqual')}"),
                ("only binary messages", r.get("nonBinary") == 0, f"{r.get('nonBinary')} text messages"),
                # The gateway accepts a browser's permessage-deflate offer.
                ("deflate negotiated", "permessage-deflate" in (r.get("extensions") or ""),
                 repr(r.get("extensions"))),
                ("closed normally", r.get("closeCode") == 1000, r.get("closeCode")),
            ]
            for what, ok, seen in checks:
                if not ok:
                    failures.append(f"{name}: {what}: got {seen}")

        # Each tunnel ends when the browser closes it, after exactly the bytes that were sent.
        expected = sorted(len(f"{TEXT} {c['name']}".encode("utf-8")) + BULK for c in cases)
        closed = []
        while len(closed) < len(cases):
            line = echo_out.wait_for("CLOSED", 10)
            if not line:
                break
            closed.append(int(line.split()[2]))
        if sorted(closed) != expected:
            failures.append(f"echo target connections ended with {sorted(closed)} bytes, expected {expected}")

        if gateway.poll() is not None:
            failures.append(f"gateway exited during the test with status {gateway.returncode}")
    except Exception as e:  # setup problems are failures too, with the logs below
        failures.append(f"{type(e).__name__}: {e}")
    finally:
        procs.stop_all()

    if failures:
        print("FAILED:")
        for f in failures:
            print("  - " + f)
        for name in ("gateway.log", "chromium.log"):
            path = os.path.join(workdir, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    tail = f.read()[-3000:]
                print(f"--- last lines of {name} ---\n{tail}")
    else:
        print("browser echo through the gateway: plain and TLS OK")
    shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
