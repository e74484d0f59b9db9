#!/usr/bin/python3
"""Startup time and settled memory: Pellix against its floor (a bare GTK window with one
WebKitWebView) and against Chromium in app mode, all showing the same page.

Usage (run.sh sets up the X server and builds the load-mark library and the bare window):
    measure.py N --pellix BIN --mark-lib load_mark.so --bare bare_window --dist DIR [--chromium CMD]
               [--kinds a,b,...]

What is measured, per launch, for each program in turn (A, B, A, B, ...; one warm-up launch of
each first, not counted):
  load   wall-clock time from just before the process is spawned to the page's own
         performance.timing.loadEventEnd (epoch milliseconds, the end of the load event)
  nav    the same up to performance.timing.navigationStart. WebKit records it once its web
         process runs, Chromium in the browser before the renderer is up, so this split is not
         comparable between the two; load is
  pss    sum of Pss (/proc/PID/smaps_rollup) over the root process and all its descendants, plus
         any process carrying this launch's environment marker (helpers that were reparented),
         taken SETTLE seconds after the load mark arrived
  bus    Pss of services the private session bus started on the program's behalf (the
         accessibility bus for both, the desktop portals for Chromium); reported beside pss, not
         in it, since a desktop session already runs them
How the load moment is learnt, without changing either program:
  Pellix   its page is served from the embedded table, so nothing can be added to it. The
           executable runs with load_mark.so preloaded; that library wraps
           webkit_web_view_load_uri, and once WebKit reports the load finished it reads
           performance.timing from the page (after the load event, waiting for it if WebKit's
           notice came first) and writes it to a pipe. The library and LD_PRELOAD stay in the UI
           process only (the web and network processes do not inherit it).
  Chromium a copy of dist/ is served from 127.0.0.1 with one inline script added to index.html:
           after the load event it fetches /mark with the same performance.timing values.
Both therefore report the same quantity, measured by the page itself on the same clock as the
spawn time. Each launch gets fresh HOME, XDG and runtime folders (and Chromium a fresh
--user-data-dir), its own private session bus, and the same X server.
  pellix-before  another build of the program (--pellix-before), measured the same way.
  bare     bare_window.c, the floor: the same page from the same folder under the app scheme, in
           one view with the program's own WebKit settings; load_mark.so preloaded as for Pellix.
           "bare-default" is the same window with WebKit's defaults.
The extra kind "pellix-plain" runs the executable without the library and takes its memory a
fixed time after spawn, to check that the library does not change the memory figure.
"""
import argparse
import json
import os
import platform
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

CHROMIUM_FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]
MARKER = "PELLIX_STARTUP_BENCH_RUN"
# Kinds that run with load_mark.so preloaded and report through its pipe.
MARKED_KINDS = ("pellix", "pellix-before", "bare", "bare-default")

BEACON = (
    "<script>addEventListener(\"load\",()=>setTimeout(()=>{const t=performance.timing;"
    "fetch(\"/mark?nav_start=\"+t.navigationStart+\"&dcl_end=\"+t.domContentLoadedEventEnd+"
    "\"&load_end=\"+t.loadEventEnd,{cache:\"no-store\"})},0),{once:true})</script>\n"
)


# ---------------------------------------------------------------- static server and mark sink
class Marks:
    def __init__(self):
        self.cv = threading.Condition()
        self.last = None
        self.requests, self.serving_ms = 0, 0.0

    def reset(self):
        with self.cv:
            self.last = None
            self.requests, self.serving_ms = 0, 0.0

    def served(self, ms):
        with self.cv:
            self.requests += 1
            self.serving_ms += ms

    def put(self, value):
        with self.cv:
            self.last = value
            self.cv.notify_all()

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        with self.cv:
            while self.last is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)
            return self.last


def make_server(root, marks):
    class Handler(SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *a, **kw):
            super().__init__(*a, directory=root, **kw)

        def log_message(self, *a):
            pass

        def end_headers(self):
            self.send_header("Cache-Control", "no-store")
            super().end_headers()

        def do_GET(self):
            u = urlparse(self.path)
            if u.path != "/mark":
                start = time.perf_counter()
                super().do_GET()
                marks.served((time.perf_counter() - start) * 1000)
                return
            q = {k: v[0] for k, v in parse_qs(u.query).items()}
            marks.put({"received": time.time() * 1000, **{k: float(v) for k, v in q.items()}})
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()

    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def chromium_copy(dist, into):
    shutil.copytree(dist, into)
    index = os.path.join(into, "index.html")
    with open(index, encoding="utf-8") as f:
        html = f.read()
    if "</head>" not in html:
        sys.exit("index.html has no </head> to put the load beacon before")
    with open(index, "w", encoding="utf-8") as f:
        f.write(html.replace("</head>", BEACON + "  </head>", 1))


# ---------------------------------------------------------------- processes
def proc_table():
    table = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
            ppid = int(s[s.rfind(")") + 2:].split()[1])
            comm = os.path.basename(os.readlink(f"/proc/{d}/exe"))
            with open(f"/proc/{d}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
            kind = next((a[len("--type="):] for a in cmd.split() if a.startswith("--type=")), "")
            table[int(d)] = (ppid, f"{comm}:{kind}" if kind else comm)
        except (OSError, ValueError, IndexError):
            pass
    return table


def has_marker(pid, token):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f"{MARKER}={token}".encode() in f.read().split(b"\0")
    except OSError:
        return False


def descendants(table, roots):
    kids = {}
    for pid, (ppid, _) in table.items():
        kids.setdefault(ppid, []).append(pid)
    out, stack = set(), list(roots)
    while stack:
        p = stack.pop()
        if p in out or p not in table:
            continue
        out.add(p)
        stack.extend(kids.get(p, []))
    return out


def launch_tree(root, token, exclude=()):
    table = proc_table()
    pids = descendants(table, [root])
    pids |= {pid for pid in table if pid not in pids and pid not in exclude and has_marker(pid, token)}
    return {pid: table[pid][1] for pid in pids}


def marked(token, exclude=()):
    return {pid: name for pid, (_, name) in proc_table().items() if pid not in exclude and has_marker(pid, token)}


def rollup_kb(pid, key):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def wait_gone(pids, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(os.path.exists(f"/proc/{p}") for p in pids):
            return True
        time.sleep(0.05)
    return False


def unmount_under(folder):
    """Lazily unmounts what a killed FUSE service (the document portal) left under folder."""
    try:
        with open("/proc/self/mounts") as f:
            points = [line.split()[1] for line in f]
    except OSError:
        return
    for point in points:
        if point == folder or point.startswith(folder + "/"):
            if subprocess.run(["fusermount3", "-u", "-z", point], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", point], capture_output=True)


def start_bus(env):
    r, w = os.pipe()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}"], env=env,
                           pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    address = b""
    with os.fdopen(r, "rb") as f:
        while not address.endswith(b"\n"):
            chunk = f.read1(256)
            if not chunk:
                break
            address += chunk
    if not address.strip():
        sys.exit("dbus-daemon did not print its address")
    return bus, address.decode().strip()


# ---------------------------------------------------------------- one launch
def run_once(kind, label, args, url, marks):
    token = f"{kind}-{label}-{os.getpid()}-{time.monotonic_ns()}"
    home = tempfile.mkdtemp(prefix=f"startup-{kind}-")
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.update({"HOME": home, "XDG_DATA_HOME": f"{home}/data", "XDG_CONFIG_HOME": f"{home}/config",
                "XDG_CACHE_HOME": f"{home}/cache", "XDG_RUNTIME_DIR": f"{home}/runtime", "NO_AT_BRIDGE": "1"})
    for d in ("data", "config", "cache", "runtime"):
        os.makedirs(f"{home}/{d}", mode=0o700)
    # Services the bus starts are reparented to init; they carry the bus's own marker.
    bus_token = f"bus-{token}"
    bus, address = start_bus(dict(env, **{MARKER: bus_token}))
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    env[MARKER] = token

    pass_fds, read_fd = (), None
    if kind in MARKED_KINDS:
        read_fd, write_fd = os.pipe()
        env["LD_PRELOAD"] = args.mark_lib
        env["STARTUP_MARK_FD"] = str(write_fd)
        pass_fds = (write_fd,)
        if kind == "pellix":
            cmd = [args.pellix]
        elif kind == "pellix-before":
            cmd = [args.pellix_before]
        else:
            cmd = [args.bare, args.dist, "default" if kind == "bare-default" else "pellix"]
    elif kind == "pellix-plain":
        cmd = [args.pellix]
    else:
        cmd = args.chromium.split() + [f"--app={url}", "--window-size=380,690", f"--user-data-dir={home}/profile"]
        cmd += CHROMIUM_FLAGS
    marks.reset()
    stderr = open(f"{home}.stderr", "w")

    t0 = time.time() * 1000
    proc = subprocess.Popen(cmd, env=env, pass_fds=pass_fds, stdout=subprocess.DEVNULL, stderr=stderr)
    if pass_fds:
        os.close(pass_fds[0])

    mark, error = None, None
    if kind in MARKED_KINDS:
        ready, _, _ = select.select([read_fd], [], [], args.timeout)
        if ready:
            line = os.read(read_fd, 65536).decode(errors="replace").strip()
            try:
                mark = json.loads(line)
                mark["received"] = time.time() * 1000
                if "error" in mark:
                    error, mark = f"page answered: {mark['error']}", None
            except ValueError:
                error = f"unreadable mark: {line[:200]!r}"
        else:
            error = "no load mark"
        os.close(read_fd)
    elif kind == "pellix-plain":
        time.sleep(args.plain_wait)  # no mark: settle counted from a fixed delay after spawn
        mark = {"nav_start": float("nan"), "load_end": float("nan"), "received": time.time() * 1000}
    else:
        mark = marks.wait(args.timeout)
        if mark is None:
            error = "no load mark"

    result = {"kind": kind, "run": label, "loadavg": round(os.getloadavg()[0], 2)}
    if mark is not None:
        time.sleep(max(0.0, args.settle - (time.time() * 1000 - mark["received"]) / 1000))
        procs = launch_tree(proc.pid, token, exclude={bus.pid})
        bus_side = marked(bus_token, exclude={bus.pid})
        result.update({
            "load_ms": round(mark["load_end"] - t0, 1),
            "nav_ms": round(mark["nav_start"] - t0, 1),
            "in_page_ms": round(mark["load_end"] - mark["nav_start"], 1),
            "pss_mb": round(sum(rollup_kb(p, "Pss:") for p in procs) / 1024, 1),
            "rss_mb": round(sum(rollup_kb(p, "Rss:") for p in procs) / 1024, 1),
            "bus_pss_mb": round(sum(rollup_kb(p, "Pss:") for p in bus_side) / 1024, 1),
            "procs": len(procs),
            "names": " ".join(f"{n}x{name}" if n > 1 else name for name, n in sorted(
                {name: list(procs.values()).count(name) for name in procs.values()}.items())),
            "bus_names": " ".join(sorted(bus_side.values())),
        })
        result["with_bus_mb"] = round(result["pss_mb"] + result["bus_pss_mb"], 1)
        if "dcl_end" in mark:
            result["dcl_ms"] = round(mark["dcl_end"] - t0, 1)
        for key in ("preload", "load_uri", "ui_finished"):
            if key in mark:
                result[f"{key}_ms"] = round(mark[key] - t0, 1)
        if kind == "chromium":
            result["served"] = {"requests": marks.requests, "ms": round(marks.serving_ms, 1)}
    else:
        result["error"] = error

    # Stop: SIGTERM to the root, then SIGKILL whatever of this launch is left, by pid.
    leftovers = set(launch_tree(proc.pid, token, exclude={bus.pid})) if proc.poll() is None else set()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=8)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    table = proc_table()
    leftovers |= {pid for pid in table if has_marker(pid, token)}
    kill_pids(leftovers)
    wait_gone(leftovers, 5)
    bus_tree = set(descendants(proc_table(), [bus.pid])) | set(marked(bus_token))
    bus.terminate()
    try:
        bus.wait(timeout=5)
    except subprocess.TimeoutExpired:
        bus.kill()
        bus.wait()
    # The services lose their bus and quit (the document portal unmounts its folder on the way);
    # whatever is still there after a grace period is killed.
    if not wait_gone(bus_tree, 3):
        kill_pids(bus_tree - {bus.pid})
        wait_gone(bus_tree, 5)
    unmount_under(home)
    stderr.close()
    if "error" in result:
        with open(f"{home}.stderr", errors="replace") as f:
            result["stderr"] = f.read()[-600:]
    os.unlink(f"{home}.stderr")
    shutil.rmtree(home, ignore_errors=True)
    return result


# ---------------------------------------------------------------- asset table
def asset_table(args):
    """(key, decoded, stored) for each page file, as the build's generator stores them."""
    rows = []
    if args.embed and os.path.exists(args.embed):
        with tempfile.TemporaryDirectory() as d:
            out = subprocess.run([args.embed, "assets", os.path.join(d, "table.cpp"), args.dist],
                                 capture_output=True, text=True)
        for line in out.stderr.splitlines():
            parts = line.split()  # pellix_embed: /key DECODED -> STORED bytes
            if len(parts) == 6 and parts[0] == "pellix_embed:" and parts[3] == "->":
                rows.append((parts[1], int(parts[2]), int(parts[4])))
        if rows:
            return rows, "pellix_embed from the build (Brotli quality 11)"
    script = ("const z=require('zlib'),fs=require('fs'),p=require('path');const root=process.argv[1];"
              "const walk=d=>fs.readdirSync(d,{withFileTypes:true}).flatMap(e=>e.isDirectory()?walk(p.join(d,e.name)):[p.join(d,e.name)]);"
              "for(const f of walk(root).sort()){const raw=fs.readFileSync(f);const text=!f.endsWith('.png');"
              "const enc=z.brotliCompressSync(raw,{params:{[z.constants.BROTLI_PARAM_QUALITY]:11,"
              "[z.constants.BROTLI_PARAM_MODE]:text?z.constants.BROTLI_MODE_TEXT:z.constants.BROTLI_MODE_GENERIC,"
              "[z.constants.BROTLI_PARAM_SIZE_HINT]:raw.length}});"
              "console.log('/'+p.relative(root,f).split(p.sep).join('/'),raw.length,enc.length)}")
    out = subprocess.run(["node", "-e", script, args.dist], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        k, a, b = line.split()
        rows.append((k, int(a), int(b)))
    return rows, "node zlib Brotli quality 11 (the build's generator was not found)"


# ---------------------------------------------------------------- report
def med(rs, key):
    vals = [r[key] for r in rs if key in r and r[key] == r[key]]
    return statistics.median(vals) if vals else float("nan")


def version(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=20).stdout.strip().splitlines()[0]
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "?"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("n", nargs="?", type=int, default=5)
    ap.add_argument("--pellix", required=True)
    ap.add_argument("--mark-lib", required=True)
    ap.add_argument("--dist", required=True)
    ap.add_argument("--embed", default="")
    ap.add_argument("--chromium", default="chromium")
    ap.add_argument("--bare", default="", help="the bare_window executable (kinds bare, bare-default)")
    ap.add_argument("--pellix-before", default="", help="another build of the program (kind pellix-before)")
    ap.add_argument("--kinds", default="pellix,bare,chromium")
    ap.add_argument("--settle", type=float, default=3.0)
    ap.add_argument("--timeout", type=float, default=30.0)
    ap.add_argument("--plain-wait", type=float, default=1.5,
                    help="pellix-plain only: seconds after spawn taken as its load moment")
    ap.add_argument("--pause", type=float, default=1.0)
    ap.add_argument("--json", default="")
    args = ap.parse_args()
    kinds = args.kinds.split(",")
    if any(k.startswith("bare") for k in kinds) and not args.bare:
        sys.exit("kinds bare and bare-default need --bare")
    if "pellix-before" in kinds and not args.pellix_before:
        sys.exit("kind pellix-before needs --pellix-before")

    marks = Marks()
    served = tempfile.mkdtemp(prefix="startup-served-")
    shutil.rmtree(served)
    chromium_copy(args.dist, served)
    srv = make_server(served, marks)
    url = f"http://127.0.0.1:{srv.server_address[1]}/index.html"

    print(f"# {time.strftime('%Y-%m-%d %H:%M:%S %Z')}  {platform.node()}  nproc={os.cpu_count()}  "
          f"load average at start {os.getloadavg()[0]:.2f}")
    print(f"# pellix {args.pellix}")
    print(f"# {version(args.chromium.split() + ['--version'])}; "
          f"WebKitGTK {version(['pkg-config', '--modversion', 'webkit2gtk-4.1'])}")
    print(f"# N={args.n}, settle {args.settle:.1f} s, order {' '.join(kinds)} repeated; warm-up launches not counted",
          flush=True)

    results = []
    for kind in kinds:
        r = run_once(kind, "warm-up", args, url, marks)
        print(json.dumps(r), flush=True)
        time.sleep(args.pause)
    for i in range(args.n):
        for kind in kinds:
            r = run_once(kind, str(i + 1), args, url, marks)
            print(json.dumps(r), flush=True)
            results.append(r)
            time.sleep(args.pause)
    srv.shutdown()
    shutil.rmtree(served, ignore_errors=True)

    summary = {}
    print(f"\nmedian of {args.n} launches each (load average at end {os.getloadavg()[0]:.2f})")
    print(f"{'program':<14}{'load ms':>9}{'(min-max)':>14}{'nav ms':>8}{'in page':>9}{'PSS MB':>8}{'(min-max)':>14}"
          f"{'RSS MB':>8}{'bus MB':>8}{'procs':>6}{'ok':>5}")
    for kind in kinds:
        rs = [r for r in results if r["kind"] == kind and "error" not in r]
        if not rs:
            print(f"{kind:<14} no successful launch")
            continue
        s = {k: med(rs, k) for k in ("load_ms", "nav_ms", "in_page_ms", "pss_mb", "rss_mb", "bus_pss_mb", "with_bus_mb",
                                      "procs")}
        s["ok"] = len(rs)
        summary[kind] = s
        lo, hi = min(r["load_ms"] for r in rs), max(r["load_ms"] for r in rs)
        plo, phi = min(r["pss_mb"] for r in rs), max(r["pss_mb"] for r in rs)
        print(f"{kind:<14}{s['load_ms']:>9.0f}{f'({lo:.0f}-{hi:.0f})':>14}{s['nav_ms']:>8.0f}{s['in_page_ms']:>9.0f}"
              f"{s['pss_mb']:>8.1f}{f'({plo:.0f}-{phi:.0f})':>14}{s['rss_mb']:>8.1f}{s['bus_pss_mb']:>8.1f}"
              f"{s['procs']:>6.0f}{s['ok']:>4}/{args.n}")
    pellix_runs = [r for r in results if r["kind"] == "pellix" and "error" not in r]
    if pellix_runs:
        b = {k: med(pellix_runs, k) for k in ("preload_ms", "load_uri_ms", "nav_ms", "dcl_ms", "load_ms")}
        print(f"\npellix timeline (medians, ms after spawn): libraries loaded {b['preload_ms']:.0f}, "
              f"page requested {b['load_uri_ms']:.0f}, navigation start {b['nav_ms']:.0f}, "
              f"DOMContentLoaded {b['dcl_ms']:.0f}, load event end {b['load_ms']:.0f}")
        summary["pellix_timeline"] = b
    chromium_runs = [r for r in results if r["kind"] == "chromium" and "error" not in r]
    if chromium_runs:
        b = {k: med(chromium_runs, k) for k in ("nav_ms", "dcl_ms", "load_ms")}
        served = statistics.median(r["served"]["ms"] for r in chromium_runs)
        print(f"chromium timeline (medians, ms after spawn): navigation start {b['nav_ms']:.0f}, "
              f"DOMContentLoaded {b['dcl_ms']:.0f}, load event end {b['load_ms']:.0f}; "
              f"the local server spent {served:.1f} ms on its requests")
        summary["chromium_timeline"] = dict(b, served_ms=served)
    summary["ratio"] = {}
    if "pellix" in summary and "bare" in summary:
        p, f = summary["pellix"], summary["bare"]
        tr, mr = p["load_ms"] / f["load_ms"], p["pss_mb"] / f["pss_mb"]
        print(f"\nratio Pellix/floor (bare window, same settings): time {tr:.2f}, PSS {mr:.2f} "
              f"(goal <= 1.05 each: {'met' if tr <= 1.05 and mr <= 1.05 else 'NOT met'})")
        summary["ratio"]["floor"] = {"time": tr, "pss": mr}
    if "pellix" in summary and "bare-default" in summary:
        p, f = summary["pellix"], summary["bare-default"]
        print(f"ratio Pellix/bare window with WebKit's defaults: time {p['load_ms'] / f['load_ms']:.2f}, "
              f"PSS {p['pss_mb'] / f['pss_mb']:.2f}")
        summary["ratio"]["bare_default"] = {"time": p["load_ms"] / f["load_ms"], "pss": p["pss_mb"] / f["pss_mb"]}
    if "pellix" in summary and "chromium" in summary:
        p, c = summary["pellix"], summary["chromium"]
        tr, mr = p["load_ms"] / c["load_ms"], p["pss_mb"] / c["pss_mb"]
        br = p["with_bus_mb"] / c["with_bus_mb"]
        print(f"ratio Pellix/Chromium: PSS {mr:.2f} (goal <= 0.60: {'met' if mr <= 0.6 else 'NOT met'}), "
              f"time {tr:.2f}; PSS with bus-started helpers {br:.2f}")
        summary["ratio"]["chromium"] = {"time": tr, "pss": mr, "pss_with_bus": br}

    rows, how = asset_table(args)
    if rows:
        print(f"\nasset table ({how})")
        for k, a, b in rows:
            print(f"  {k:<28}{a:>9} decoded ->{b:>7} stored bytes")
        print(f"  {'total':<28}{sum(r[1] for r in rows):>9} decoded ->{sum(r[2] for r in rows):>7} stored bytes")
        summary["assets"] = [{"key": k, "decoded": a, "stored": b} for k, a, b in rows]
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"summary": summary, "runs": results}, f, indent=2)


if __name__ == "__main__":
    main()
