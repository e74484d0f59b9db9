#!/usr/bin/python3
"""A flood of new UDP flows beside a quiet one, in the test network (tests/netlab), as root.

  bench/core/udp_flood_bench.py BUILD_DIR [--flows N]

BUILD_DIR as for core_bench.py (`pellix-core` and `core_bench_config` built). In one lab, for
each client in turn: our core's TUN with a direct line, our TUN with a Shadowsocks line
(aes-128-gcm), and Debian's ss-local (SOCKS5 UDP relay, no TUN) to the same ss-server. A quiet
flow that has talked both ways asks the lab's port-telling UDP whoami every 200 ms while N new
flows (50,000 unless told; one datagram each, from as many source ports) go to the same server
(`netlab.py udp-flood`). Reported per client: the quiet flow's datagrams sent and answered, the
source ports the server saw it come from (one when its mapping held), the client's resident
memory idle, at its peak during the flood, and 75 s after it (past the core's 60 s idle time for
UDP flows and its next sweeps). Prints a Markdown table.
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from core_bench import NETLAB, Core, in_client, rss_mib, start_lab  # noqa: E402

SETTLE_SECONDS = 75


def tun_up(lab):
    return subprocess.run(in_client(lab, "ip", "link", "show", "dev", "KeloVPN"), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def flood(lab, pid, flows, relay=None):
    """Runs the flood and samples the client's memory meanwhile; returns (report, peak MiB)."""
    argv = [sys.executable, NETLAB, "udp-flood", lab["udp_whoami"]["address"], str(lab["udp_whoami"]["port_port"]),
            str(flows)]
    if relay:
        argv += ["--socks5", relay]
    peak = rss_mib(pid)
    done = threading.Event()

    def sample():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, rss_mib(pid))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        out = subprocess.run(in_client(lab, *argv), stdout=subprocess.PIPE, text=True, timeout=300, check=True)
    finally:
        done.set()
        sampler.join()
    return json.loads(out.stdout), peak


def row(name, idle, report, peak, after):
    lost = report["quiet_sent"] - report["quiet_answered"]
    return (name, f"{lost} of {report['quiet_sent']}", str(len(report["quiet_ports"])), f"{idle:.1f} MiB",
            f"{peak:.1f} MiB", f"{after:.1f} MiB", f"{report['flood_seconds']:.1f} s")


def measure(build, flows):
    work, lab_proc, lab = start_lab("pellix-udp-flood-bench-")
    rows = []
    try:
        for line, name in (("direct", "core TUN, direct"), ("aes-128-gcm", "core TUN, Shadowsocks aes-128-gcm")):
            core = Core(build, lab, line, f"{work}/{line}")
            try:
                if line == "direct":
                    deadline = time.monotonic() + 20
                    while not tun_up(lab) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    time.sleep(1)  # the policy routes follow the interface within the same start
                else:
                    core.wait_carrying(lab, proxied=True)
                time.sleep(2)
                idle = rss_mib(core.process.pid)
                report, peak = flood(lab, core.process.pid, flows)
                time.sleep(SETTLE_SECONDS)
                rows.append(row(name, idle, report, peak, rss_mib(core.process.pid)))
            finally:
                core.stop()

        server = next(s for s in lab["shadowsocks"] if s["method"] == "aes-128-gcm")
        port = 1081
        local = subprocess.Popen(in_client(lab, "ss-local", "-s", server["address"], "-p", str(server["port"]), "-k",
                                           server["password"], "-m", server["method"], "-b", "127.0.0.1", "-l",
                                           str(port), "-u"),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1)
            idle = rss_mib(local.pid)
            report, peak = flood(lab, local.pid, flows, relay=f"127.0.0.1:{port}")
            time.sleep(SETTLE_SECONDS)
            rows.append(row("ss-local (SOCKS5 UDP relay), aes-128-gcm", idle, report, peak, rss_mib(local.pid)))
        finally:
            local.terminate()
            local.wait()
    finally:
        lab_proc.stdin.close()
        lab_proc.wait()
    print(f"| client | quiet flow: lost | ports seen | memory idle | peak | {SETTLE_SECONDS} s after | flood took |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--flows", type=int, default=50000)
    args = parser.parse_args()
    measure(os.path.abspath(args.build), args.flows)


if __name__ == "__main__":
    main()
