#!/usr/bin/python3
"""The core's TLS-family download benchmark in the test network (tests/netlab), as root.

  bench/core/tls_bench.py BUILD_DIR [--runs N] [--rounds N] [--only KIND[,KIND...]]

BUILD_DIR is a build configured with -DPELLIX_BUILD_BENCH=ON (Release for figures worth
keeping) in which `pellix-core` and `core_bench_config` are built. In one lab, with Debian's
`trojan` and `v2ray` servers started in the server namespace on the lab's certificate, it
measures for each kind of line (Trojan, VMess over TCP, VMess over WebSocket and TLS, VLESS over
TLS) the download of the origin's 64 MiB body from the client namespace:
  (v) through Debian's `v2ray` run as a SOCKS5 client (no TUN) in the client namespace;
  (p) through our core's TUN, the outbound written as the page's parser writes it from the
      kind's share link and the configuration built by the desktop program's builder;
and the CPU seconds each client, and the server serving it, spend per GiB carried, and how many
cores the server kept busy while it served (its CPU seconds over the downloads' seconds: near
what one connection's work can use, the server sets the pace). The two clients take turns
(--rounds), each turn a warm-up and --runs downloads. Prints a Markdown table; speeds are medians
over the downloads, CPU figures cover every download, warm-ups included. For reference it also
takes the same download through our TUN on a direct line, the TUN's and the relay's own share.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import core_bench  # noqa: E402  (the lab's download, CPU and core helpers)

UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
PASSWORD = "correct horse battery staple"
V2RAY_SOCKS_PORT = 1090
# Ports of the servers in the server namespace, clear of the lab's own (53, 80, 443, 8388-8390,
# 9001-9003, 9999).
TROJAN_PORT, TROJAN_FALLBACK_PORT = 8443, 8444
VMESS_TCP_PORT, VMESS_WSS_PORT, VLESS_TLS_PORT = 10001, 10002, 10003
WS_PATH = "/wss"


def kinds(lab):
    """Each kind: the outbound the page's parser makes from its share link, and v2ray's client
    outbound for the same server."""
    server, name = lab["server_address"], lab["doh"]["tls_name"]
    tls = {"enabled": True, "server_name": name}
    v2ray_tls = {"network": "tcp", "security": "tls", "tlsSettings": {"serverName": name}}
    vmess_user = {"id": UUID, "alterId": 0, "security": "auto"}
    return {
        # trojan://PASSWORD@SERVER:8443?sni=NAME
        "trojan": ({"type": "trojan", "tag": "proxy", "server": server, "server_port": TROJAN_PORT,
                    "password": PASSWORD, "tls": tls},
                   {"protocol": "trojan",
                    "settings": {"servers": [{"address": server, "port": TROJAN_PORT, "password": PASSWORD}]},
                    "streamSettings": v2ray_tls}),
        # vmess:// with {"add": SERVER, "port": 10001, "id": UUID, "aid": 0, "net": "tcp"}
        "vmess-tcp": ({"type": "vmess", "tag": "proxy", "server": server, "server_port": VMESS_TCP_PORT,
                       "uuid": UUID, "security": "auto", "alter_id": 0},
                      {"protocol": "vmess",
                       "settings": {"vnext": [{"address": server, "port": VMESS_TCP_PORT, "users": [vmess_user]}]},
                       "streamSettings": {"network": "tcp"}}),
        # vmess:// with {..., "port": 10002, "net": "ws", "path": "/wss", "host": NAME, "tls": "tls"}
        "vmess-ws-tls": ({"type": "vmess", "tag": "proxy", "server": server, "server_port": VMESS_WSS_PORT,
                          "uuid": UUID, "security": "auto", "alter_id": 0, "tls": tls,
                          "transport": {"type": "ws", "path": WS_PATH, "headers": {"Host": name}}},
                         {"protocol": "vmess",
                          "settings": {"vnext": [{"address": server, "port": VMESS_WSS_PORT, "users": [vmess_user]}]},
                          "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": {"serverName": name},
                                             "wsSettings": {"path": WS_PATH, "headers": {"Host": name}}}}),
        # vless://UUID@SERVER:10003?security=tls&sni=NAME&type=tcp
        "vless-tls": ({"type": "vless", "tag": "proxy", "server": server, "server_port": VLESS_TLS_PORT,
                       "uuid": UUID, "tls": tls},
                      {"protocol": "vless",
                       "settings": {"vnext": [{"address": server, "port": VLESS_TLS_PORT,
                                               "users": [{"id": UUID, "encryption": "none"}]}]},
                       "streamSettings": v2ray_tls}),
    }


def socks_download_seconds(lab, port):
    """The download through a SOCKS5 client on the client namespace's loopback."""
    return core_bench.download_seconds(lab, "--socks5", f"127.0.0.1:{port}")


def start_servers(lab, folder):
    """Debian's trojan and v2ray in the server namespace, on the lab's certificate; the processes."""
    cert, key = f"{lab['dir']}/server.pem", f"{lab['dir']}/server.key"
    tls = {"certificates": [{"certificateFile": cert, "keyFile": key}]}
    vmess = {"clients": [{"id": UUID, "alterId": 0}]}
    v2ray = {
        "log": {"loglevel": "warning"},
        "inbounds": [
            {"listen": "0.0.0.0", "port": VMESS_TCP_PORT, "protocol": "vmess", "settings": vmess},
            {"listen": "0.0.0.0", "port": VMESS_WSS_PORT, "protocol": "vmess", "settings": vmess,
             "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": tls,
                                "wsSettings": {"path": WS_PATH}}},
            {"listen": "0.0.0.0", "port": VLESS_TLS_PORT, "protocol": "vless",
             "settings": {"clients": [{"id": UUID}], "decryption": "none"},
             "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": tls}},
        ],
        "outbounds": [{"protocol": "freedom"}],
    }
    # A wrong password is handed to the fallback, a port nobody listens on.
    trojan = {"run_type": "server", "local_addr": "0.0.0.0", "local_port": TROJAN_PORT,
              "remote_addr": "127.0.0.1", "remote_port": TROJAN_FALLBACK_PORT, "password": [PASSWORD],
              "log_level": 2, "ssl": {"cert": cert, "key": key, "key_password": ""}}
    processes = []
    for program, config in (("v2ray", v2ray), ("trojan", trojan)):
        path = f"{folder}/{program}-server.json"
        with open(path, "w") as f:
            json.dump(config, f, indent=2)
        argv = [program, "-config", path] if program == "v2ray" else [program, "-c", path]
        log = open(f"{folder}/{program}-server.log", "wb")
        processes.append(subprocess.Popen(["ip", "netns", "exec", lab["server_ns"], *argv], stdout=log,
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
    for port in (TROJAN_PORT, VMESS_TCP_PORT, VMESS_WSS_PORT, VLESS_TLS_PORT):
        deadline = time.monotonic() + 15
        while not port_listens(lab["server_ns"], port):
            if time.monotonic() > deadline or any(p.poll() is not None for p in processes):
                raise RuntimeError(f"the servers did not start on port {port}; see {folder}")
            time.sleep(0.05)
    return processes


def port_listens(ns, port):
    out = subprocess.run(["ip", "netns", "exec", ns, "ss", "-Hlnt", f"sport = :{port}"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    return bool(out.stdout.strip())


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def measure(build, runs, rounds, only):
    work, lab_proc, lab = core_bench.start_lab("pellix-tls-bench-")
    rows = []
    servers = []
    try:
        servers = start_servers(lab, work)

        def timed(pid, server_pid, download, totals):
            """One warm-up and `runs` downloads; adds to `totals` the speeds, the client's and the
            server's CPU seconds and the seconds the downloads took, warm-up included."""
            server_cpu = (lambda: core_bench.cpu_seconds(server_pid)) if server_pid else (lambda: 0.0)
            before, server_before = core_bench.cpu_seconds(pid), server_cpu()
            wall = download()  # warm-up
            for _ in range(runs):
                seconds = download()
                wall += seconds
                totals["speeds"].append(core_bench.mib_per_second(seconds))
            totals["cpu"] += core_bench.cpu_seconds(pid) - before
            totals["server"] += server_cpu() - server_before
            totals["wall"] += wall
            totals["gib"] += (runs + 1) * 64 / 1024

        def v2ray_round(kind, v2ray_outbound, folder, server_pid, totals):
            client = {"log": {"loglevel": "warning"},
                      "inbounds": [{"listen": "127.0.0.1", "port": V2RAY_SOCKS_PORT, "protocol": "socks",
                                    "settings": {"udp": False}}],
                      "outbounds": [v2ray_outbound]}
            with open(f"{folder}/v2ray-client.json", "w") as f:
                json.dump(client, f, indent=2)
            log = open(f"{folder}/v2ray-client.log", "ab")
            # Go reads its roots from SSL_CERT_FILE: the client trusts the lab's CA.
            v2ray = subprocess.Popen(core_bench.in_client(lab, "v2ray", "-config", f"{folder}/v2ray-client.json"),
                                     stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=dict(os.environ, SSL_CERT_FILE=lab["ca_file"]))
            try:
                deadline = time.monotonic() + 15
                while not port_listens(lab["client_ns"], V2RAY_SOCKS_PORT):
                    if time.monotonic() > deadline or v2ray.poll() is not None:
                        raise RuntimeError(f"the v2ray client did not start; see {folder}")
                    time.sleep(0.05)
                # The origin must see the server's side, not the client: the download is proxied.
                seen = subprocess.run(core_bench.in_client(lab, "env", "-u", "no_proxy", "-u", "NO_PROXY", "curl", "-sS",
                                                           "-m", "5", "--socks5", f"127.0.0.1:{V2RAY_SOCKS_PORT}",
                                                           f"http://{lab['origin']['address']}/"),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout.strip()
                if seen not in lab["server_side_addresses"]:
                    raise RuntimeError(f"the v2ray client did not carry {kind}: the origin saw {seen!r}; see {folder}")
                timed(v2ray.pid, server_pid, lambda: socks_download_seconds(lab, V2RAY_SOCKS_PORT), totals)
            finally:
                stop(v2ray)
                log.close()

        def core_round(outbound, folder, server_pid, round_number, totals):
            line = "direct"
            if outbound is not None:
                line = f"{folder}/outbound.json"
                with open(line, "w") as f:
                    json.dump(outbound, f, indent=2)
            core = core_bench.Core(build, lab, line, f"{folder}/core-{round_number}")
            try:
                core.wait_carrying(lab, proxied=outbound is not None)
                timed(core.process.pid, server_pid, lambda: core_bench.download_seconds(lab), totals)
            finally:
                core.stop()

        def summary(totals):
            return (statistics.median(totals["speeds"]), totals["cpu"] / totals["gib"],
                    totals["server"] / totals["gib"], totals["server"] / totals["wall"])

        for kind, (outbound, v2ray_outbound) in kinds(lab).items():
            if only and kind not in only:
                continue
            folder = f"{work}/{kind}"
            os.makedirs(folder)
            # ip netns exec replaces itself with the server: the pid is the server's.
            server_pid = servers[1 if kind == "trojan" else 0].pid
            # The two clients take turns, so that a change in the machine's load falls on both.
            v, p = ({"speeds": [], "cpu": 0.0, "server": 0.0, "wall": 0.0, "gib": 0.0} for _ in range(2))
            for round_number in range(rounds):
                v2ray_round(kind, v2ray_outbound, folder, server_pid, v)
                core_round(outbound, folder, server_pid, round_number, p)
            rows.append((kind, summary(v), summary(p)))
            print(f"{kind}: v2ray {rows[-1][1]}, core {rows[-1][2]}", file=sys.stderr, flush=True)
        # What the TUN and the relay cost on their own: the same download on a direct line.
        direct = {"speeds": [], "cpu": 0.0, "server": 0.0, "wall": 0.0, "gib": 0.0}
        os.makedirs(f"{work}/direct")
        for round_number in range(rounds):
            core_round(None, f"{work}/direct", None, round_number, direct)
        direct_speed, direct_cpu, _, _ = summary(direct)
    finally:
        for server in servers:
            stop(server)
        lab_proc.stdin.close()
        lab_proc.wait()
    print("| kind | (v) v2ray SOCKS client | its CPU per GiB | (p) our core's TUN | its CPU per GiB "
          "| (p) / (v): target ≥ 1.2 | CPU (p) / (v): target < 1 | server's CPU per GiB, (v) / (p) "
          "| server's cores busy, (v) / (p) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for kind, (v_speed, v_cpu, v_server, v_busy), (p_speed, p_cpu, p_server, p_busy) in rows:
        print(f"| {kind} | {v_speed:.0f} MiB/s | {v_cpu:.2f} s | {p_speed:.0f} MiB/s | {p_cpu:.2f} s "
              f"| {p_speed / v_speed:.2f} | {p_cpu / v_cpu if v_cpu else float('nan'):.2f} "
              f"| {v_server:.2f} / {p_server:.2f} s | {v_busy:.2f} / {p_busy:.2f} |")
    print(f"\nFor reference, our TUN on a direct line (the TUN's and the relay's share, no protocol): "
          f"{direct_speed:.0f} MiB/s, {direct_cpu:.2f} s of core CPU per GiB.")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3, help="downloads per client and round, after a warm-up")
    parser.add_argument("--rounds", type=int, default=2, help="turns each client takes")
    parser.add_argument("--only", default="", help="comma-separated kinds: trojan,vmess-tcp,vmess-ws-tls,vless-tls")
    args = parser.parse_args()
    measure(os.path.abspath(args.build), args.runs, args.rounds, set(filter(None, args.only.split(","))))


if __name__ == "__main__":
    main()
