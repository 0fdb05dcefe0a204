"""Loopback benchmark of palinor-gateway against websockify and a raw socat TCP relay.

Started by bench/run.sh; see there for the options. Every relay forwards to the same
palinor-bench-echo target, and every figure comes from palinor-bench-client:

  throughput   echoed payload MB/s (1 MB = 10^6 bytes), 1 and 64 concurrent tunnels, and
               the relay's CPU seconds per GB echoed over the same window; for palinor also
               1 tunnel whose client offers permessage-deflate, as browsers do (the payload
               is pseudo-random, so compressing it gains nothing)
  latency      round trip of one 64-byte message, p50 and p99, microseconds
  set-up rate  complete tunnel set-ups per second: connect (+ token check + target connect
               + WebSocket upgrade for the WebSocket relays), one 16-byte echo, close
  memory       growth of the relay's memory with 1000 idle tunnels, divided by 1000; for the
               relays that fork a process per connection the whole process tree is summed;
               for palinor also with clients that offer permessage-deflate, as browsers do

"direct" is the echo target itself, without a relay: the ceiling of the load side.
The relays run one at a time; each metric is taken for every relay before the next metric,
and the memory figure comes from a freshly started relay.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

LOOPBACK = "127.0.0.1"


# CPU sets for the relay under test and for the load side (client and echo target) with
# --pin; empty means no pinning. Kept apart, the load generators cannot take the relay's
# CPUs, and every relay gets the same CPUs.
CPUS = {"relay": set(), "load": set()}


def pin(role):
    cpus = CPUS[role]
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection((LOOPBACK, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def process_tree(pid):
    """pid and all its descendants (direct reading of /proc, no extra packages)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # the command name may hold blanks and brackets: the fields follow its last ")"
        fields = stat[stat.rfind(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def cpu_seconds(pid):
    """User + system CPU seconds of the process tree of pid, reaped children included."""
    total = 0
    tick = os.sysconf("SC_CLK_TCK")
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        total += sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
    return total / tick


def memory_kib(pid):
    """(RSS, PSS) in KiB summed over the process tree of pid."""
    rss = pss = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


class Relay:
    """One system under test: how to start it and how clients talk to it."""

    def __init__(self, name, proto, start, max_idle=0):
        self.name, self.proto, self._start, self.max_idle = name, proto, start, max_idle
        self.proc = None
        self.port = None

    def start(self, workdir):
        self.port = free_port()
        self.proc = self._start(self.port, workdir)
        if self.proc is None:
            return True  # nothing to start (the echo target itself)
        if not wait_listening(self.port, self.proc):
            self.stop()
            return False
        return True

    def pid(self):
        return self.proc.pid if self.proc else None

    def stop(self):
        if self.proc is None:
            return
        # Forking relays: end the children too (only this relay's own tree).
        tree = process_tree(self.proc.pid)
        for p in reversed(tree):
            try:
                os.kill(p, signal.SIGTERM)
            except OSError:
                pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for p in tree[1:]:
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        self.proc = None


class Bench:
    def __init__(self, args):
        self.args = args
        self.client = os.path.join(args.bin_dir, "palinor-bench-client")
        self.samples = {}  # relay -> metric -> every value measured
        self.results = {}  # relay -> metric -> median of the samples
        self.problems = []

    def run_client(self, relay, mode, extra, timeout):
        cmd = [self.client, "--mode", mode, "--proto", relay.proto, "--port", str(relay.port),
               "--threads", str(self.args.client_threads)] + [str(x) for x in extra]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                preexec_fn=pin("load"))
        return self.finish_client(relay, mode, proc, timeout)

    def finish_client(self, relay, mode, proc, timeout):
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            self.problems.append(f"{relay.name} {mode}: client timed out")
            return None
        try:
            res = json.loads(out.strip().splitlines()[-1])
        except (IndexError, ValueError):
            self.problems.append(f"{relay.name} {mode}: no result ({err.strip()[:200]})")
            return None
        if res.get("failures") or res.get("corrupt"):
            self.problems.append(f"{relay.name} {mode}: {res['failures']} failures, "
                                 f"{res['corrupt']} corrupt: {res['error']}")
        return res

    def put(self, relay, metric, value):
        self.samples.setdefault(relay.name, {}).setdefault(metric, []).append(value)
        values = sorted(self.samples[relay.name][metric])
        self.results.setdefault(relay.name, {})[metric] = values[len(values) // 2]

    def throughput(self, relay, conns, deflate=False):
        """Echoed MB/s, and the relay's CPU time per GB over the same window: on a machine
        that other work keeps busy the CPU cost is the steadier figure of the two."""
        secs, warmup = self.args.seconds, 0.5
        cmd = [self.client, "--mode", "throughput", "--proto", relay.proto, "--port", str(relay.port),
               "--threads", str(self.args.client_threads), "--conns", str(conns),
               "--seconds", str(secs), "--warmup", str(warmup), "--size", "32768", "--window", "262144"]
        suffix = ""
        if deflate:
            cmd += ["--deflate", "1"]
            suffix = "_deflate"
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                preexec_fn=pin("load"))
        cpu = None
        if relay.pid():
            time.sleep(warmup)
            c0 = cpu_seconds(relay.pid())
            time.sleep(secs)
            cpu = cpu_seconds(relay.pid()) - c0
        res = self.finish_client(relay, "throughput", proc, secs + 20)
        if res:
            self.put(relay, f"tput{conns}{suffix}", res["mbps"])
            if cpu is not None and res["bytes"]:
                self.put(relay, f"cpu{conns}{suffix}", cpu / (res["bytes"] / 1e9))

    def latency(self, relay):
        secs = self.args.seconds
        res = self.run_client(relay, "latency", ["--size", 64, "--count", 50000,
                                                 "--seconds", secs, "--warmup", 0.3], secs + 20)
        if res and res["samples"]:
            self.put(relay, "p50", res["p50_us"])
            self.put(relay, "p99", res["p99_us"])

    def setup_rate(self, relay):
        secs = self.args.seconds
        res = self.run_client(relay, "connect", ["--conns", 32, "--seconds", secs,
                                                 "--warmup", 0.5], secs + 20)
        if res:
            self.put(relay, "setup", res["per_sec"])

    def memory(self, relay, workdir, deflate=False):
        """Fresh relay; one tunnel first so one-time set-up is not counted, then 1000 idle.
        With deflate the clients offer permessage-deflate, as browsers do."""
        suffix = "_deflate" if deflate else ""
        if not relay.start(workdir):
            self.problems.append(f"{relay.name}: did not start for the memory run")
            return
        try:
            flag = ["--deflate", "1"] if deflate else []
            self.run_client(relay, "connect", ["--conns", 1, "--seconds", 0.3, "--warmup", 0] + flag, 20)
            time.sleep(0.5)
            before = memory_kib(relay.pid())
            n = self.args.idle_tunnels
            if relay.max_idle:
                n = min(n, relay.max_idle)
            cmd = [self.client, "--mode", "hold", "--proto", relay.proto, "--port", str(relay.port),
                   "--conns", str(n), "--threads", "2", "--seconds", "60"] + flag
            hold = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                    preexec_fn=pin("load"))
            try:
                line = hold.stdout.readline()
                res = json.loads(line) if line else {}
                time.sleep(1.0)  # let the relay finish the last set-ups and settle
                after = memory_kib(relay.pid())
            finally:
                hold.stdin.close()
                try:
                    hold.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    hold.kill()
                    hold.wait()
            opened = res.get("open", 0)
            if opened < n:
                self.problems.append(f"{relay.name} memory: only {opened} of {n} tunnels opened "
                                     f"({res.get('error', '')})")
            if opened:
                self.put(relay, "rss" + suffix, (after[0] - before[0]) / opened)
                self.put(relay, "pss" + suffix, (after[1] - before[1]) / opened)
        finally:
            relay.stop()


def make_relays(args, echo_port, verify_port):
    def gateway(port, workdir):
        cfg = os.path.join(workdir, f"gateway-{port}.yaml")
        with open(cfg, "w") as f:
            f.write(f"""gwservers:
  - listen: "{LOOPBACK}:{port}"
    checktoken:
      url: "http://{LOOPBACK}:{verify_port}/api/wsproxy/v1/verify"
    tcp_downstream:
      reconnect: 0
loglevel:
  info: false
""")
        log = open(os.path.join(workdir, f"gateway-{port}.log"), "w")
        return subprocess.Popen([args.gateway, "-c", cfg], stdout=log, stderr=subprocess.STDOUT,
                                preexec_fn=pin("relay"))

    def websockify(port, workdir):
        log = open(os.path.join(workdir, f"websockify-{port}.log"), "w")
        return subprocess.Popen(["websockify", f"{LOOPBACK}:{port}", f"{LOOPBACK}:{echo_port}"],
                                stdout=log, stderr=subprocess.STDOUT, preexec_fn=pin("relay"))

    def socat(port, workdir):
        log = open(os.path.join(workdir, f"socat-{port}.log"), "w")
        # socat's default listen backlog of 5 makes it reset connections when 64 clients
        # connect at once; a longer queue keeps the comparison about relaying.
        return subprocess.Popen(["socat", f"TCP-LISTEN:{port},fork,reuseaddr,backlog=1024",
                                 f"TCP:{LOOPBACK}:{echo_port}"], stdout=log, stderr=subprocess.STDOUT,
                                preexec_fn=pin("relay"))

    relays = []
    if os.access(args.gateway, os.X_OK):
        relays.append(Relay("palinor", "ws", gateway))
    else:
        print(f"palinor-gateway not found at {args.gateway}; measuring the others only",
              file=sys.stderr)
    if shutil.which("websockify"):
        # websockify waits on its sockets with select(), which cannot take descriptors
        # above 1023: it drops connections beyond roughly 500 tunnels.
        relays.append(Relay("websockify", "ws", websockify, max_idle=400))
    if shutil.which("socat"):
        relays.append(Relay("socat", "tcp", socat))
    direct = Relay("direct", "tcp", lambda port, workdir: None)
    relays.append(direct)
    return relays, direct


ROWS = [
    ("tput1", "throughput, 1 tunnel (MB/s)"),
    ("tput64", "throughput, 64 tunnels (MB/s)"),
    ("cpu1", "relay CPU s per GB, 1 tunnel"),
    ("cpu64", "relay CPU s per GB, 64 tunnels"),
    ("tput1_deflate", "same, 1 tunnel, deflate offered (MB/s)"),
    ("p50", "latency p50, 64 B (us)"),
    ("p99", "latency p99, 64 B (us)"),
    ("setup", "tunnel set-ups per second"),
    ("rss", "memory per idle tunnel, RSS (KiB)"),
    ("pss", "memory per idle tunnel, PSS (KiB)"),
    ("rss_deflate", "same, client offers deflate, RSS (KiB)"),
]


def fmt(v):
    if v is None:
        return "n/a"
    if abs(v) < 10:
        return f"{v:.2f}"
    return f"{v:.1f}" if abs(v) < 100 else f"{v:.0f}"


def print_table(results, names):
    cols = names + ["palinor/socat", "palinor/websockify"]
    width = [36] + [max(12, len(c) + 2) for c in cols]
    print("".join(h.ljust(w) if i == 0 else h.rjust(w)
                  for i, (h, w) in enumerate(zip(["metric"] + cols, width))))
    for key, label in ROWS:
        vals = [results.get(n, {}).get(key) for n in names]
        p = results.get("palinor", {}).get(key)
        ratios = []
        for other in ("socat", "websockify"):
            o = results.get(other, {}).get(key)
            ratios.append(f"{p / o:.2f}x" if p is not None and o else "n/a")
        cells = [label] + [fmt(v) for v in vals] + ratios
        print("".join(c.ljust(w) if i == 0 else c.rjust(w)
                      for i, (c, w) in enumerate(zip(cells, width))))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", required=True, help="folder with palinor-bench-client/-echo")
    ap.add_argument("--gateway", required=True, help="palinor-gateway program")
    ap.add_argument("--seconds", type=float, default=1.5, help="measuring time per sample")
    ap.add_argument("--rounds", type=int, default=3, help="samples per figure (median is shown)")
    ap.add_argument("--idle-tunnels", type=int, default=1000)
    ap.add_argument("--client-threads", type=int, default=4)
    ap.add_argument("--only", default="", help="comma-separated relay names to measure")
    ap.add_argument("--json", default="", help="also write the figures to this file")
    ap.add_argument("--keep", action="store_true", help="keep the work folder with the logs")
    ap.add_argument("--pin", action="store_true",
                    help="give the relay one half of the CPUs and the client and echo the other "
                         "(steadier throughput; on virtual machines cross-CPU wake-ups add latency)")
    args = ap.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    if args.pin and len(cpus) >= 4:
        half = len(cpus) // 2
        CPUS["load"], CPUS["relay"] = set(cpus[:half]), set(cpus[half:])

    workdir = tempfile.mkdtemp(prefix="palinor-bench-")
    echo = subprocess.Popen([os.path.join(args.bin_dir, "palinor-bench-echo"),
                             "--echo", f"{LOOPBACK}:0", "--verify", f"{LOOPBACK}:0", "--threads", "4"],
                            stdout=subprocess.PIPE, text=True, preexec_fn=pin("load"))
    relays = []
    started = time.monotonic()
    try:
        ready = echo.stdout.readline().split()
        ports = dict(item.split("=") for item in ready[1:])
        echo_port, verify_port = int(ports["echo"]), int(ports["verify"])
        relays, direct = make_relays(args, echo_port, verify_port)
        if args.only:
            wanted = set(args.only.split(","))
            relays = [r for r in relays if r.name in wanted]
        bench = Bench(args)

        for r in relays:
            if r is direct:
                continue
            print(f"[memory] {r.name}: {args.idle_tunnels} idle tunnels", file=sys.stderr)
            bench.memory(r, workdir)
            if r.name == "palinor":
                print(f"[memory] {r.name}: idle tunnels with permessage-deflate", file=sys.stderr)
                bench.memory(r, workdir, deflate=True)

        alive = []
        for r in relays:
            if r is direct:
                r.port = echo_port
                alive.append(r)
            elif r.start(workdir):
                alive.append(r)
            else:
                bench.problems.append(f"{r.name}: did not start")
        # Each figure is the median of several rounds, the relays taking turns within a
        # round, so that a burst of load from elsewhere on the machine hits all of them alike.
        for label, fn in (("throughput x1", lambda r: bench.throughput(r, 1)),
                          ("throughput x64", lambda r: bench.throughput(r, 64)),
                          ("throughput x1, deflate offered",
                           lambda r: bench.throughput(r, 1, deflate=True) if r.name == "palinor" else None),
                          ("latency", bench.latency),
                          ("set-up rate", bench.setup_rate)):
            for rnd in range(args.rounds):
                for r in alive:
                    print(f"[{label} {rnd + 1}/{args.rounds}] {r.name}", file=sys.stderr)
                    fn(r)

        names = [r.name for r in relays]
        print()
        load = os.getloadavg()[0]
        split = (f"relay on CPUs {sorted(CPUS['relay'])}, client and echo on {sorted(CPUS['load'])}"
                 if CPUS["relay"] else "no CPU pinning")
        print(f"Loopback, {os.cpu_count()} CPUs ({split}; load average {load:.1f} at the end), median of "
              f"{args.rounds} x {args.seconds:g} s per figure, {args.idle_tunnels} idle tunnels "
              f"(websockify: {min(args.idle_tunnels, 400)}); run took "
              f"{time.monotonic() - started:.0f} s")
        print_table(bench.results, names)
        print("(ratios above 1 favour palinor for throughput and set-ups; below 1 for CPU, "
              "latency and memory)")
        if bench.problems:
            print("\nProblems during the run:")
            for p in bench.problems:
                print("  - " + p)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"results": bench.results, "samples": bench.samples,
                       "problems": bench.problems}, f, indent=2)
    finally:
        for r in relays:
            r.stop()
        echo.terminate()
        echo.wait(timeout=5)
        if args.keep:
            print(f"logs kept in {workdir}", file=sys.stderr)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
