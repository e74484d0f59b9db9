#!/usr/bin/python3
"""The TUN's TCP table under load, in the test network (tests/netlab), as root.

  bench/core/tcp_table_bench.py BUILD_DIR [--seconds N] [--held N] [--method M]

BUILD_DIR as for core_bench.py (`pellix-core` and `core_bench_config` built). A small server
in the server namespace answers each connection's "ping" with "pong" and closes. Measured, in
one lab, through (b) Debian's ss-local (SOCKS5, no TUN) and (d) our core's TUN on a Shadowsocks
line, both to the same ss-server:
  churn: short connections (connect, ping, pong, close) from 64 clients at once for N seconds
  (10 unless told) beside `--held` idle connections (9,000 unless told) held open through the
  same path: connections a second, time-outs (no answer within 3 s), latency p50 / p99 / max;
  burst (core only): 40,000 SYNs from an address nothing answers for, in about 7 s, then the
  time for fresh connections to open, and how many did within 1 s.
Prints a Markdown table.
"""

import argparse
import asyncio
import json
import os
import resource
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from core_bench import Core, in_client, start_lab  # noqa: E402

TIMEOUT = 3.0


def raise_files_limit():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---- run inside the namespaces ----

async def pong_server(port, status):
    """Answers "ping" with "pong" and closes; keeps the number of connections it holds open in the
    file `status`, so that a client can tell when its held connections have reached it."""
    live = 0

    async def answer(reader, writer):
        nonlocal live
        live += 1
        try:
            if await reader.read(16):
                writer.write(b"pong\n")
                await writer.drain()
        except OSError:
            pass
        finally:
            live -= 1
        writer.close()

    async def report():
        written = None
        while True:
            if live != written:
                with open(status + ".new", "w") as f:
                    f.write(str(live))
                os.replace(status + ".new", status)
                written = live
            await asyncio.sleep(0.05)

    server = await asyncio.start_server(answer, "0.0.0.0", port, backlog=4096, reuse_address=True)
    reporter = asyncio.create_task(report())
    print("ready", flush=True)
    async with server:
        await server.serve_forever()
    reporter.cancel()


async def open_path(host, port, socks):
    """A connection to host:port, directly or through a SOCKS5 proxy "address:port"."""
    if not socks:
        return await asyncio.open_connection(host, port)
    proxy_host, proxy_port = socks.rsplit(":", 1)
    reader, writer = await asyncio.open_connection(proxy_host, int(proxy_port))
    writer.write(b"\x05\x01\x00")
    await writer.drain()
    if await reader.readexactly(2) != b"\x05\x00":
        raise RuntimeError("socks greeting refused")
    writer.write(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack("!H", port))
    await writer.drain()
    reply = await reader.readexactly(10)
    if reply[1] != 0:
        raise RuntimeError(f"socks connect refused ({reply[1]})")
    return reader, writer


async def one_exchange(host, port, socks):
    reader, writer = await open_path(host, port, socks)
    try:
        writer.write(b"ping\n")
        await writer.drain()
        if await reader.read(16) != b"pong\n":
            raise RuntimeError("no pong")
    finally:
        writer.close()


async def timed_exchange(host, port, socks):
    started = time.monotonic()
    try:
        await asyncio.wait_for(one_exchange(host, port, socks), TIMEOUT)
        return time.monotonic() - started, None
    except asyncio.TimeoutError:
        return None, "timeout"
    except Exception as error:  # noqa: BLE001 - counted, not raised
        return None, repr(error)


def server_holds(status):
    try:
        with open(status) as f:
            return int(f.read() or 0)
    except (OSError, ValueError):
        return 0


async def churn(host, port, socks, seconds, held, status):
    raise_files_limit()
    holders = []
    started = time.monotonic()
    for start in range(0, held, 500):
        batch = await asyncio.gather(*(open_path(host, port, socks) for _ in range(min(500, held - start))),
                                     return_exceptions=True)
        holders += [w for r, w in (x for x in batch if not isinstance(x, BaseException))]
    held_open = len(holders)
    # A connection is held once the far server holds it. A SOCKS client learns of its connection
    # only after the proxy has taken it, a client of the TUN as soon as the kernel's listener has,
    # before the core has dialled the line: so both wait here until the server holds every one,
    # and the churn runs beside held connections, not beside a queue of dials still going out.
    deadline = time.monotonic() + 120
    while server_holds(status) < held_open and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    carried = server_holds(status)
    carried_in = time.monotonic() - started
    latencies, timeouts, errors = [], 0, []
    deadline = time.monotonic() + seconds

    async def client():
        nonlocal timeouts
        while time.monotonic() < deadline:
            latency, failure = await timed_exchange(host, port, socks)
            if latency is not None:
                latencies.append(latency)
            elif failure == "timeout":
                timeouts += 1
            else:
                errors.append(failure)

    started = time.monotonic()
    await asyncio.gather(*(client() for _ in range(64)))
    elapsed = time.monotonic() - started
    for writer in holders:
        writer.close()
    latencies.sort()

    def pick(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else float("nan")

    print(json.dumps({"held": held_open, "carried": carried, "carried_in": carried_in, "rate": len(latencies) / elapsed, "completed": len(latencies),
                      "timeouts": timeouts, "errors": len(errors), "first_errors": errors[:3],
                      "p50": pick(0.5), "p99": pick(0.99), "max": latencies[-1] if latencies else float("nan")}),
          flush=True)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def syn(source, destination, source_port, port, seq):
    tcp = struct.pack("!HHIIBBHHH", source_port, port, seq, 0, 0x50, 0x02, 0xFFFF, 0, 0)
    pseudo = source + destination + struct.pack("!BBH", 0, socket.IPPROTO_TCP, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40, 0, 0x4000, 64, socket.IPPROTO_TCP, 0, source, destination)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + tcp


async def burst(host, port, count, seconds):
    """`count` SYNs from an address no host holds (nothing answers the SYN-ACKs) over about
    `seconds`, then 20 fresh connections, one after another."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    source, destination = socket.inet_aton("11.64.200.9"), socket.inet_aton(host)
    started = time.monotonic()
    per_tick = max(1, count // int(seconds * 100))
    for i in range(count):
        raw.sendto(syn(source, destination, 1024 + i % 60000, port, i * 7919), (host, 0))
        if i % per_tick == per_tick - 1:
            # Spread the SYNs so the TUN's queue does not drop them.
            await asyncio.sleep(max(0.0, started + (i + 1) * seconds / count - time.monotonic()))
    sent_in = time.monotonic() - started
    results = [await timed_exchange(host, port, None) for _ in range(20)]
    opened = [latency for latency, _ in results if latency is not None]
    print(json.dumps({"sent_in": sent_in, "probes": len(results), "within_1s": sum(1 for x in opened if x <= 1.0),
                      "failed": len(results) - len(opened), "max": max(opened) if opened else float("nan")}),
          flush=True)


# ---- the benchmark ----

def run_json(argv):
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(argv[:6])}...: {out.stderr.strip()[-500:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def time_waits(ns):
    out = subprocess.run(["ip", "netns", "exec", ns, "ss", "-Htan", "state", "time-wait"], stdout=subprocess.PIPE,
                         text=True).stdout
    return len(out.splitlines())


class Servers:
    """A pong server and an ss-server of one path's own, on ports no earlier path used.

    The servers close first, so every finished connection leaves a TIME-WAIT at the server's
    end of its 4-tuple for 60 s. A second path on the same ports would draw client ports from
    the same range and, for many of them, meet those TIME-WAITs: the server answers such a SYN
    with an ACK instead of a SYN-ACK, and the connect waits out SYN retransmissions of 1, 3, 7 s
    and more. Fresh ports give each path a clean start."""

    def __init__(self, lab, work, me, ss, index):
        self.pong_port = 7070 + index
        self.ss_port = 8490 + index
        self.status = f"{work}/pong-holds-{index}"
        hard = str(resource.getrlimit(resource.RLIMIT_NOFILE)[1])
        self.pong = subprocess.Popen(["ip", "netns", "exec", lab["server_ns"], sys.executable, me, "_pong",
                                      str(self.pong_port), self.status], stdout=subprocess.PIPE, text=True)
        self.ss = subprocess.Popen(["ip", "netns", "exec", lab["server_ns"], "ss-server", "-s", "0.0.0.0", "-p",
                                    str(self.ss_port), "-k", ss["password"], "-m", ss["method"], "-t", "300", "-n",
                                    hard, "-d", lab["server_address"]],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.pong.stdout.readline().strip() != "ready":
            self.stop()
            sys.exit("the pong server did not start")
        deadline = time.monotonic() + 15
        while not self.listening(lab):
            if time.monotonic() > deadline or self.ss.poll() is not None:
                self.stop()
                sys.exit("ss-server did not start")
            time.sleep(0.05)
        self.lab = dict(lab, shadowsocks=[dict(ss, port=self.ss_port)], dir=f"{work}/lab-{index}")
        os.makedirs(self.lab["dir"], exist_ok=True)
        with open(f"{self.lab['dir']}/lab.json", "w") as f:
            json.dump(self.lab, f)

    def listening(self, lab):
        out = subprocess.run(["ip", "netns", "exec", lab["server_ns"], "ss", "-Hltn", f"sport = :{self.ss_port}"],
                             stdout=subprocess.PIPE, text=True).stdout
        return bool(out.strip())

    def stop(self):
        for child in (self.pong, self.ss):
            child.terminate()
            child.wait()


def measure(build, seconds, held, method):
    work, lab_proc, lab = start_lab("pellix-tcp-table-bench-")
    me = os.path.abspath(__file__)
    rows = []
    host = lab["origin"]["address"]
    try:
        ss = next(s for s in lab["shadowsocks"] if s["method"] == method)

        def churn_row(name, socks, servers):
            print(f"{name}: {time_waits(lab['server_ns'])} TIME-WAITs in the server namespace at the start",
                  file=sys.stderr, flush=True)
            argv = in_client(lab, sys.executable, me, "_churn", host, str(servers.pong_port), socks or "-",
                             str(seconds), str(held), servers.status)
            r = run_json(argv)
            rows.append((f"{r['held']} connections opened and held at the server, {name}",
                         f"{r['carried']} held at the server {r['carried_in']:.1f} s after the first was opened"))
            rows.append((f"churn beside {r['held']} held connections, {name}",
                         f"{r['rate']:.0f} /s, {r['timeouts']} time-outs, {r['errors']} errors, "
                         f"p50 {r['p50'] * 1000:.1f} ms, p99 {r['p99'] * 1000:.1f} ms, max {r['max'] * 1000:.0f} ms"))
            print(rows[-2], rows[-1], r["first_errors"], file=sys.stderr, flush=True)
            return r

        servers = Servers(lab, work, me, ss, 0)
        try:
            local = subprocess.Popen(in_client(lab, "ss-local", "-s", ss["address"], "-p", str(servers.ss_port), "-k",
                                               ss["password"], "-m", method, "-b", "127.0.0.1", "-l", "1080", "-n",
                                               "1048576"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            try:
                b = churn_row(f"(b) ss-local {method}", "127.0.0.1:1080", servers)
            finally:
                local.terminate()
                local.wait()
        finally:
            servers.stop()

        servers = Servers(lab, work, me, ss, 1)
        core = Core(build, servers.lab, method, f"{work}/core")
        try:
            core.wait_carrying(lab, proxied=True)
            d = churn_row(f"(d) core TUN, shadowsocks {method}", None, servers)
            rows.append(("churn (d) / (b)", f"{d['rate'] / b['rate']:.2f}"))
            r = run_json(in_client(lab, sys.executable, me, "_burst", host, str(servers.pong_port), "40000", "7"))
            rows.append(("after 40,000 SYNs in {:.1f} s: fresh connections open within 1 s".format(r["sent_in"]),
                         f"{r['within_1s']} of {r['probes']} (failed {r['failed']}), slowest {r['max'] * 1000:.1f} ms"))
            print(rows[-1], file=sys.stderr, flush=True)
            if core.process.poll() is not None:
                rows.append(("core", f"ended with status {core.process.returncode}"))
        finally:
            core.stop()
            servers.stop()
    finally:
        lab_proc.stdin.close()
        lab_proc.wait()
    print("| what | measured |\n|---|---|")
    for name, value in rows:
        print(f"| {name} | {value} |")


def main():
    if len(sys.argv) >= 2 and sys.argv[1].startswith("_"):
        command, args = sys.argv[1], sys.argv[2:]
        if command == "_pong":
            raise_files_limit()
            asyncio.run(pong_server(int(args[0]), args[1]))
        elif command == "_churn":
            asyncio.run(churn(args[0], int(args[1]), None if args[2] == "-" else args[2], float(args[3]), int(args[4]),
                              args[5]))
        elif command == "_burst":
            asyncio.run(burst(args[0], int(args[1]), int(args[2]), float(args[3])))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--held", type=int, default=9000)
    parser.add_argument("--method", default="chacha20-ietf-poly1305")
    args = parser.parse_args()
    measure(os.path.abspath(args.build), args.seconds, args.held, args.method)


if __name__ == "__main__":
    main()
