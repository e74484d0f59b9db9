#!/usr/bin/python3
"""The core's download benchmark in the test network (tests/netlab), as root.

  bench/core/core_bench.py BUILD_DIR [--runs N]

BUILD_DIR is a build configured with -DPELLIX_BUILD_BENCH=ON (Release for figures worth
keeping) in which `pellix-core` and `core_bench_config` are built. In one lab it measures the
download of the origin's 64 MiB body from the client namespace:
  (a) directly; (b) through Debian's ss-local (SOCKS5, no TUN) to ss-server, per cipher;
  (c) through our core's TUN with a direct line; (d) through our TUN with a Shadowsocks line to
  the same ss-server, per cipher;
and, for the core: CPU seconds per GiB carried (c, d), resident memory idle and while 1,000 TCP
connections through the tunnel are open at once (each has completed a request; none may fail),
and the time from `run` to the TUN carrying a page. Prints a Markdown table. Figures are
medians over the runs.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NETLAB = os.path.join(ROOT, "tests/netlab/netlab.py")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def in_client(lab, *argv):
    return ["ip", "netns", "exec", lab["client_ns"], *argv]


# curl without the caller's proxy settings. Not `--noproxy '*'`: that also overrides `--socks5`,
# and the download through ss-local would go straight to the origin.
CURL_ENV = {name: value for name, value in os.environ.items() if not name.lower().endswith("_proxy")}


def download_seconds(lab, *curl_options):
    origin = lab["origin"]
    url = f"http://{origin['address']}{origin['download_path']}"
    out = subprocess.run(in_client(lab, "curl", "-sS", "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                                   *curl_options, url),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120, env=CURL_ENV)
    size, seconds = out.stdout.split() if out.returncode == 0 else ("0", "0")
    if out.returncode != 0 or int(size) != origin["download_bytes"]:
        raise RuntimeError(f"download {' '.join(curl_options)} failed: {out.stderr.strip()}")
    return float(seconds)


def mib_per_second(seconds):
    return 64 / seconds


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def origin_sees(lab, timeout="1"):
    out = subprocess.run(in_client(lab, "curl", "-s", "--noproxy", "*", "-m", timeout,
                                   f"http://{lab['origin']['address']}/"),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


class Core:
    """pellix-core run in the client namespace on the builder's configuration for one line."""

    def __init__(self, build, lab, line, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        subprocess.run([f"{build}/bench/core/core_bench_config", lab["dir"] + "/lab.json", line,
                        f"{folder}/config.json"], check=True)
        self.log = open(f"{folder}/core.log", "wb")
        self.started = time.monotonic()
        # `ip netns exec` replaces itself with the core: the pid is the core's.
        self.process = subprocess.Popen(in_client(lab, f"{build}/apps/core/pellix-core", "run", "-c", "config.json"),
                                        cwd=folder, stdout=self.log, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, SSL_CERT_FILE=lab["ca_file"]))

    def wait_carrying(self, lab, proxied):
        """Seconds from the start until a page goes through the tunnel."""
        deadline = self.started + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            has_tun = subprocess.run(in_client(lab, "ip", "link", "show", "dev", "KeloVPN"),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
            if has_tun:
                seen = origin_sees(lab)
                if seen and (seen != lab["client_address"] or not proxied):
                    return time.monotonic() - self.started
            time.sleep(0.005)
        raise RuntimeError(f"the core never carried a page; see {self.folder}/core.log")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def start_lab(prefix):
    """A test network for one benchmark run: its folder, the netlab process (closing its standard
    input takes the lab down) and the lab's description."""
    if os.geteuid() != 0:
        sys.exit("the benchmark makes network namespaces: run it as root")
    work = tempfile.mkdtemp(prefix=prefix)
    lab_proc = subprocess.Popen([sys.executable, NETLAB, "up", f"{work}/lab"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
    ready = lab_proc.stdout.readline()
    if not ready.startswith("ready "):
        sys.exit("the lab did not come up")
    with open(ready.split(" ", 1)[1].strip()) as f:
        return work, lab_proc, json.load(f)


def measure(build, runs):
    work, lab_proc, lab = start_lab("pellix-core-bench-")
    rows = []
    try:
        def timed(name, *curl_options, target=""):
            download_seconds(lab, *curl_options)  # warm-up
            seconds = statistics.median(download_seconds(lab, *curl_options) for _ in range(runs))
            rows.append((name, f"{mib_per_second(seconds):.0f} MiB/s", target))
            print(f"{name}: {rows[-1][1]}", file=sys.stderr, flush=True)
            return mib_per_second(seconds)

        direct = timed("(a) direct")
        ss_local = {}
        for index, server in enumerate(lab["shadowsocks"]):
            port = str(1080 + index)
            local = subprocess.Popen(in_client(lab, "ss-local", "-s", server["address"], "-p", str(server["port"]),
                                               "-k", server["password"], "-m", server["method"], "-b", "127.0.0.1",
                                               "-l", port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            name = f"(b) ss-local, {server['method']}"
            before = cpu_seconds(local.pid)
            ss_local[server["method"]] = timed(name, "--socks5", f"127.0.0.1:{port}")
            # ss-local decrypts every byte it carries: no CPU time means curl went around it.
            cpu = (cpu_seconds(local.pid) - before) / ((runs + 1) * 64 / 1024)
            if cpu < 0.01:
                raise RuntimeError(f"{name}: ss-local used no CPU time, so it did not carry the download")
            rows.append((f"{name}: ss-local CPU per GiB", f"{cpu:.2f} s", ""))
            local.terminate()
            local.wait()

        def through_core(line, name, target):
            core = Core(build, lab, line, f"{work}/core-{line}")
            try:
                core.wait_carrying(lab, proxied=line != "direct")
                before = cpu_seconds(core.process.pid)
                speed = timed(name, target=target)
                cpu = (cpu_seconds(core.process.pid) - before) / ((runs + 1) * 64 / 1024)
                rows.append((f"{name}: core CPU per GiB", f"{cpu:.2f} s", ""))
            finally:
                core.stop()
            return speed

        tun_direct = through_core("direct", "(c) core TUN, direct", "≥ 0.7 × (a)")
        rows.append(("(c) / (a)", f"{tun_direct / direct:.2f}", "≥ 0.70"))
        for method, b in ss_local.items():
            d = through_core(method, f"(d) core TUN, shadowsocks {method}", f"≥ (b) {method}")
            rows.append((f"(d) / (b), {method}", f"{d / b:.2f}", "≥ 1.00"))

        # Start-up, memory idle and under 1,000 connections, on a Shadowsocks line.
        method = lab["shadowsocks"][0]["method"]
        starts = []
        for run in range(runs):
            core = Core(build, lab, method, f"{work}/start-{run}")
            try:
                starts.append(core.wait_carrying(lab, proxied=True))
            finally:
                core.stop()
        rows.append(("time from `run` to the TUN carrying a page", f"{statistics.median(starts) * 1000:.0f} ms", ""))

        core = Core(build, lab, method, f"{work}/memory")
        try:
            core.wait_carrying(lab, proxied=True)
            time.sleep(2)
            rows.append((f"core resident memory, idle ({method} line)", f"{rss_mib(core.process.pid):.1f} MiB", "≤ 15 MiB"))
            holder = subprocess.Popen(in_client(lab, sys.executable, NETLAB, "tcp-flood", lab["origin"]["address"],
                                                "80", "1000", "--hold"),
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            report = json.loads(holder.stdout.readline())
            peak = rss_mib(core.process.pid) if core.process.poll() is None else None
            holder.stdin.write("\n")
            holder.stdin.close()
            holder.wait()
            rows.append(("core resident memory, 1,000 connections open",
                         f"{peak:.1f} MiB" if peak else f"(the core ended with status {core.process.returncode})", ""))
            rows.append(("1,000 concurrent connections: completed", f"{report['completed']} (failed {report['failed']})",
                         "1000, none lost"))
            if report["failures"]:
                print("connection failures, first ones:", report["failures"], file=sys.stderr)
        finally:
            core.stop()
    finally:
        lab_proc.stdin.close()
        lab_proc.wait()
    print("| what | measured | target |\n|---|---|---|")
    for name, value, target in rows:
        print(f"| {name} | {value} | {target} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    measure(os.path.abspath(args.build), args.runs)


if __name__ == "__main__":
    main()
