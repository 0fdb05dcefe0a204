"""What the HTTP-bound benchmarks share: free loopback ports, a process's memory figures and a
gateway started with one gateway port, its verification service and a management port."""
import contextlib
import os
import socket
import subprocess
import tempfile
import time

LOOPBACK = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    """A figure of /proc/<pid>/status in KiB: VmRSS (resident now) or VmHWM (its peak)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


@contextlib.contextmanager
def started_gateway(gateway, service_port, port_kind):
    """Starts the gateway (info lines off) with one gateway port checked by the service on
    service_port and a management port; yields (process, the port of port_kind) once that port
    takes connections and start-up allocations have settled; kills the gateway at the end."""
    gw_port, mgt_port = free_port(), free_port()
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "gw.yaml")
        with open(config, "w") as f:
            f.write(f"gwservers:\n  - listen: \"{LOOPBACK}:{gw_port}\"\n    checktoken:\n"
                    f"      url: \"http://{LOOPBACK}:{service_port}/verify\"\n"
                    f"mgtserver:\n  listen: \"{LOOPBACK}:{mgt_port}\"\n"
                    f"loglevel:\n  info: false\n")
        with open(os.path.join(tmp, "gw.log"), "w") as log:
            proc = subprocess.Popen([gateway, "-c", config], stdout=log, stderr=subprocess.STDOUT)
        try:
            port = mgt_port if port_kind == "management port" else gw_port
            for _ in range(150):
                try:
                    socket.create_connection((LOOPBACK, port), timeout=0.5).close()
                    break
                except OSError:
                    time.sleep(0.1)
            time.sleep(1.0)  # let start-up allocations settle
            yield proc, port
        finally:
            proc.kill()
            proc.wait()
