#pragma once

namespace Gateway {

// The metrics program that the metrics thread runs in its embedded interpreter.
//
// Contract with the thread: it defines getMetrics() -> str, and getMetrics reads the
// module-level names APPLICATION_NAME, APPLICATION_VERSION and CURRENT_TOTAL_SESSIONS at
// call time (the thread overwrites the placeholders below before every call). Executed as
// __main__, its main block computes the text once and writes it to standard output, which
// the thread discards; the call also primes psutil's processor-load reference point.
//
// The text is OpenMetrics 1.0: every family is a gauge, labels are separated by a bare comma,
// label values are escaped as the format requires, and the text ends with the mandatory
// "# EOF" line. A figure that the host cannot give (psutil returns None or raises for it)
// reads 0; the per-interface families then list no interface.
inline constexpr char const* kMetricsScript = R"PYTHON(
import platform
import socket
import sys
import time

import psutil

APPLICATION_NAME: str = "APPLICATION_NAME"
APPLICATION_VERSION: str = "APPLICATION_VERSION"
CURRENT_TOTAL_SESSIONS: int = 7

# Set by getMetrics once the gateway reports itself; "A" (active) is the only status the
# service ever publishes.
gatewayStatus: str = "I"


def escapeLabel(value) -> str:
    text = str(value)
    return text.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n")


def labelText(labels: list) -> str:
    if not labels:
        return ""
    return "{" + ",".join(f'{name}="{escapeLabel(value)}"' for name, value in labels) + "}"


def family(name: str, helpText: str, samples: list) -> str:
    lines = [f"# HELP {name} {helpText}", f"# TYPE {name} gauge"]
    for labels, value in samples:
        lines.append(f"{name}{labelText(labels)} {value}")
    return "\n".join(lines) + "\n"


def probe(call, *args, **kwargs):
    """The result of one psutil call, or None when the host cannot give it: on hosts
    without some statistics (containers without disk counters, a /proc that hides files)
    psutil returns None or raises. The figures of that call then read 0."""
    try:
        return call(*args, **kwargs)
    except Exception:
        return None


def field(record, name: str):
    return getattr(record, name) if record is not None else 0


def systemFigures() -> dict:
    uname = platform.uname()
    memory = probe(psutil.virtual_memory)
    diskTotal = 0
    diskUsed = 0
    diskFree = 0
    for partition in probe(psutil.disk_partitions) or []:
        usage = probe(psutil.disk_usage, partition.mountpoint)
        if usage is None:
            continue
        diskTotal += usage.total
        diskUsed += usage.used
        diskFree += usage.free
    diskIo = probe(psutil.disk_io_counters, perdisk=False, nowrap=True)
    cpu = probe(psutil.cpu_percent)
    return {
        "compName": socket.getfqdn(),
        "machine": "x86_64" if platform.machine().endswith("64") else "x86",
        "osName": f"{uname.system} {uname.release}",
        "osVersion": uname.version,
        "cpu": cpu if cpu is not None else 0.0,
        "memory": memory,
        "uptime": int(time.monotonic()),
        "diskTotal": diskTotal,
        "diskUsed": diskUsed,
        "diskFree": diskFree,
        "diskIo": diskIo,
    }


def trafficFigures() -> tuple:
    # Without interface counters there is no interface to report.
    first = probe(psutil.net_io_counters, pernic=True) or {}
    start = time.monotonic()
    time.sleep(1)
    second = probe(psutil.net_io_counters, pernic=True) or {}
    elapsed = time.monotonic() - start
    rx = []
    tx = []
    rxBytes = []
    txBytes = []
    for name, counters in second.items():
        before = first.get(name)
        received = counters.bytes_recv - (before.bytes_recv if before else 0)
        sent = counters.bytes_sent - (before.bytes_sent if before else 0)
        labels = [("type", name)]
        rx.append((labels, float(round(received / elapsed / 1024 / 128, 3))))
        tx.append((labels, float(round(sent / elapsed / 1024 / 128, 3))))
        rxBytes.append((labels, int(counters.bytes_recv)))
        txBytes.append((labels, int(counters.bytes_sent)))
    return rx, tx, rxBytes, txBytes


def getMetrics() -> str:
    global gatewayStatus
    figures = systemFigures()
    gatewayStatus = "A"
    memory = figures["memory"]
    diskIo = figures["diskIo"]
    text = ""
    text += family("version_info", f"{APPLICATION_NAME} version",
                   [([("version", APPLICATION_VERSION)], "1.0")])
    text += family("system_info", "System information",
                   [([("comp_name", figures["compName"]), ("machine", figures["machine"]),
                      ("os_name", figures["osName"]), ("version", figures["osVersion"])], "1.0")])
    text += family("cpu_total_percent", "Total CPU Load", [([], float(figures["cpu"]))])
    text += family("virtual_memory_total_bytes", "Total virtual memory size in bytes",
                   [([], field(memory, "total"))])
    text += family("virtual_memory_available_bytes", "Available virtual memory size in bytes",
                   [([], field(memory, "available"))])
    text += family("virtual_memory_used_bytes", "Used virtual memory size in bytes",
                   [([], field(memory, "used"))])
    text += family("virtual_memory_free_bytes", "Free virtual memory size in bytes",
                   [([], field(memory, "free"))])
    text += family("uptime_seconds",
                   "The period in seconds during which the system is used without problems",
                   [([], figures["uptime"])])
    text += family("disk_total_bytes", "Total disk size in bytes", [([], figures["diskTotal"])])
    text += family("disk_used_bytes", "Used disk size in bytes", [([], figures["diskUsed"])])
    text += family("disk_free_bytes", "Free disk size in bytes", [([], figures["diskFree"])])
    text += family("disk_read_count", "Number of reads", [([], field(diskIo, "read_count"))])
    text += family("disk_write_count", "Number of writes", [([], field(diskIo, "write_count"))])
    text += family("disk_read_bytes", "Number of bytes read", [([], field(diskIo, "read_bytes"))])
    text += family("disk_write_bytes", "Number of bytes written", [([], field(diskIo, "write_bytes"))])
    text += family("gateway_info", "Palinor Gateway information",
                   [([("version", APPLICATION_VERSION), ("status", gatewayStatus)], "1.0")])
    text += family("gateway_current_total_sessions", "Current total number of sessions information",
                   [([], int(CURRENT_TOTAL_SESSIONS))])
    rx, tx, rxBytes, txBytes = trafficFigures()
    text += family("throughput_if_rx", "Incoming traffic information on interface Mbps", rx)
    text += family("throughput_if_tx", "Outgoing traffic information on interface Mbps", tx)
    text += family("bytes_if_rx", "Total incoming bytes information on interface", rxBytes)
    text += family("bytes_if_tx", "Total outgoing bytes information on interface", txBytes)
    text += "# EOF\n"
    return text


if __name__ == "__main__":
    sys.stdout.write(getMetrics())
    sys.stdout.flush()
)PYTHON";

}  // namespace Gateway
