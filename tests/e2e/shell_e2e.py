#!/usr/bin/python3
"""Whole-program tests of the shell: the real executable under Xvfb, driven through WebKitGTK's
WebDriver, X11 and the tray's D-Bus menu. Run by run-shell.sh inside a private session bus."""
import json
import os
import queue
import re
import shutil
import signal
import stat
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

BIN = os.environ["PELLIX_BIN"]
CORE = os.path.join(os.path.dirname(BIN), "pellix-core-standin")
SEND_DELETE = os.environ["PELLIX_SEND_DELETE"]
HERE = os.path.dirname(os.path.abspath(__file__))
NO_ACCOUNT_SERVICE = "http://127.0.0.1:9"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def app_env(home):
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "NO_AT_BRIDGE": "1",
        # Nothing listens there. With an account service reachable, the page's start-up check
        # would store a guest's token while a test reads and writes the session itself.
        "KELO_API_BASE_URL": NO_ACCOUNT_SERVICE + "/",
    })
    return env


class WebDriver:
    """Just enough of the WebDriver protocol to start the program and run scripts in its page."""

    def __init__(self, env):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(self._ready, what="WebKitWebDriver")
        self.session = None

    def _ready(self):
        try:
            return self._request("GET", "/status", timeout=1)["value"]["ready"]
        except (OSError, urllib.error.URLError, KeyError):
            return False

    def _request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"{}")

    def start(self, binary=BIN):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        resp = self._request("POST", "/session", caps, timeout=60)
        self.session = resp["value"]["sessionId"]
        wait_for(lambda: self.execute("return document.readyState") == "complete", what="page load")

    def execute(self, script, args=()):
        resp = self._request("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})
        return resp.get("value")

    def invoke(self, cmd, args=None):
        """Runs a command through the page's channel; returns ("ok", value) or ("err", text)."""
        script = """const done = arguments[arguments.length - 1];
            window.__PELLIX_INTERNALS__.invoke(arguments[0], arguments[1])
              .then(v => done(["ok", v]), e => done(["err", e]));"""
        resp = self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": script, "args": [cmd, args or {}]})
        return tuple(resp.get("value") or ())

    def close(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except OSError:
                pass
            self.session = None
        self.proc.terminate()
        self.proc.wait(timeout=10)


def find_window(title="Pellix"):
    """The id of our mapped top-level window, or None (GTK also keeps an unmapped leader window
    with the application's name)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "' + re.escape(title) + r'"', line)
        if m and "IsViewable" in window_info(m.group(1)):
            return m.group(1)
    return None


def wait_for_optional(predicate, timeout):
    """Like wait_for, but gives False instead of failing."""
    try:
        return wait_for(predicate, timeout=timeout)
    except AssertionError:
        return False


def window_info(wid):
    return subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout


def window_props(wid):
    return subprocess.run(["xprop", "-id", wid], capture_output=True, text=True).stdout


class Watcher:
    """The fake watcher's lines are read by a thread of their own, so that a tray that never
    registers fails the test after a while instead of blocking it for good."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_watcher.py")],
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=lambda: [self.lines.put(line) for line in self.proc.stdout], daemon=True)
        self.reader.start()
        assert self.next_line().strip() == "WATCHER_READY"

    def next_line(self, timeout=30):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"nothing from the tray watcher within {timeout} s") from None

    def registered(self):
        line = self.next_line().split()
        assert line and line[0] == "REGISTERED", line
        return line[1], line[2]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.reader.join(timeout=10)  # at the pipe's end
        self.proc.stdout.close()


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, check=True).stdout


def tray_menu(service, obj):
    """(menu object path, {label: item id}) of the registered tray item."""
    prop = gdbus("--dest", service, "--object-path", obj, "--method", "org.freedesktop.DBus.Properties.Get",
                 "org.kde.StatusNotifierItem", "Menu")
    menu = re.search(r"objectpath '([^']+)'", prop).group(1)
    # The menu is exported shortly after the item registers.
    def layout():
        r = subprocess.run(["gdbus", "call", "--session", "--dest", service, "--object-path", menu, "--method",
                            "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"], capture_output=True, text=True)
        return r.stdout if r.returncode == 0 and "label" in r.stdout else None
    layout = wait_for(layout, what="the tray menu")
    items = {label: int(item) for item, label in re.findall(r"\((\d+), \{[^}]*'label': <'([^']*)'>", layout)}
    return menu, items


def click(service, menu, item):
    gdbus("--dest", service, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event",
          "--", str(item), "clicked", "<int32 0>", "0")


def live_processes(keep):
    """Pids of the live processes (not zombies) for which keep(pid, parent pid, command line)
    holds."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{name}/stat") as f:
                state, ppid = f.read().rsplit(")", 1)[1].split()[:2]
        except OSError:
            continue
        if state != "Z" and keep(int(name), int(ppid), cmdline):
            found.append(int(name))
    return found


def core_processes(marker):
    """Pids of running stand-in cores whose command line names `marker`."""
    return live_processes(lambda pid, ppid, cmdline: b"pellix-core" in cmdline and b"\0run\0" in cmdline
                          and marker.encode() in cmdline)


def children_of(parent):
    """Pids of the live processes whose parent is `parent`."""
    return live_processes(lambda pid, ppid, cmdline: ppid == parent)


def comm_of(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def environ_of(pid):
    """The environment `pid` was started with."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = [e.decode(errors="replace") for e in f.read().split(b"\0") if e]
    return dict(e.split("=", 1) for e in entries if "=" in e)


class ShellTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pellix-e2e-")
        # Registered first, so it runs last: after every program and driver of the test ended.
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.env = app_env(self.home)

    def test_window_commands_and_close_request(self):
        driver = WebDriver(self.env)
        self.addCleanup(driver.close)
        driver.start()
        wid = wait_for(find_window, what="the main window")

        info = window_info(wid)
        self.assertIn("Width: 380", info)
        self.assertIn("Height: 690", info)
        props = window_props(wid)
        # Not resizable: the size hints pin the window to its size. No native frame: Motif hints
        # ask for no decorations.
        self.assertRegex(props, r"program specified minimum size: 380 by 690")
        self.assertRegex(props, r"program specified maximum size: 380 by 690")
        self.assertRegex(props, r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0")

        self.assertEqual(driver.invoke("get_vpn_status"), ("ok", {"connected": False}))
        self.assertEqual(driver.invoke("Get_vpn_status"), ("err", "command Get_vpn_status not found"))
        self.assertEqual(driver.invoke("plugin:window|inner_size"), ("ok", {"width": 380, "height": 690}))
        status, text = driver.invoke("plugin:window|set_title", {"label": "main", "value": "x"})
        self.assertEqual(status, "err")
        self.assertIn("not allowed", text)
        self.assertEqual(driver.invoke("plugin:window|title"), ("ok", "Pellix"))
        # A name with a NUL is shown whole in the error, not cut at the NUL.
        self.assertEqual(driver.invoke("get_vpn\u0000status"), ("err", "command get_vpn\\u0000status not found"))

        # The page's files are served under the page's own origin only.
        fetched = driver._request("POST", f"/session/{driver.session}/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            const get = (url) => fetch(url).then(r => r.text().then(t => r.status + " " + t.length), e => "refused");
            Promise.all([get("app://localhost/index.html"), get("app://evil/index.html"),
                         get("app://localhost:8080/index.html")]).then(done, e => done(["err " + e]));""",
            "args": []}).get("value")
        self.assertRegex(fetched[0], r"^200 [1-9]")
        self.assertEqual(fetched[1:], ["refused", "refused"])

        # The bridge is installed and has the account service address, without its trailing "/".
        wait_for(lambda: driver.execute("return window.kelo && window.kelo.apiBaseUrl"), what="bridge bootstrap")
        self.assertEqual(driver.execute("return window.kelo.apiBaseUrl"), NO_ACCOUNT_SERVICE)

        # The session token survives in a protected file; a token is stored as given.
        self.assertEqual(driver.invoke("get_session"), ("ok", None))
        self.assertEqual(driver.invoke("set_session", {"token": " tok en "}), ("ok", None))
        self.assertEqual(driver.invoke("get_session"), ("ok", " tok en "))
        self.assertEqual(driver.invoke("set_session", {"token": ""}), ("err", "登录状态格式无效。"))
        status, text = driver.invoke("set_session", {"token": 5})
        self.assertEqual(status, "err")
        self.assertIn("`token`", text)
        self.assertEqual(driver.invoke("clear_session"), ("ok", None))
        self.assertEqual(driver.invoke("get_session"), ("ok", None))
        self.assertEqual(driver.invoke("open_checkout", {"url": "http://checkout.paynura.com/x"}),
                         ("err", "支付地址不是有效的安全收银台地址。"))

        # A close request keeps the window and reaches the page, every time.
        listening = driver._request("POST", f"/session/{driver.session}/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            window.__closes = 0;
            window.__PELLIX_INTERNALS__.listen("close-requested", p => { window.__closes++; window.__payload = p; })
              .then(id => done(typeof id), e => done("err " + e));""", "args": []})
        self.assertEqual(listening.get("value"), "number")
        for expected in (1, 2):
            subprocess.run([SEND_DELETE, wid], check=True)
            wait_for(lambda: driver.execute("return window.__closes") == expected, what=f"close request {expected}")
        self.assertIsNone(driver.execute("return window.__payload"))
        self.assertIn("IsViewable", window_info(wid))

        # close hides the window; minimize answers null.
        self.assertEqual(driver.invoke("close"), ("ok", None))
        wait_for(lambda: "IsViewable" not in window_info(wid), what="hidden window")
        self.assertEqual(driver.invoke("minimize"), ("ok", None))

    def test_guest_account_from_the_local_account_service(self):
        # The page, served from the app's own scheme, reaches the service cross-origin: a guest
        # is created at start, its token stored protected, and the account view shows it.
        port = free_port()
        service = subprocess.Popen(["node", os.environ["PELLIX_ACCOUNT_SERVICE"], "--port", str(port)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (service.terminate(), service.wait(timeout=10)))
        base = f"http://127.0.0.1:{port}"

        def answering():
            try:
                with urllib.request.urlopen(base + "/api/billing/plans", timeout=1) as resp:
                    return resp.status == 200
            except OSError:
                return False
        wait_for(answering, what="the account service")

        driver = WebDriver(dict(self.env, KELO_API_BASE_URL=base))
        self.addCleanup(driver.close)
        driver.start()
        def stored_token():
            answer = driver.invoke("get_session")
            return answer[1] if len(answer) == 2 and answer[0] == "ok" else None
        token = wait_for(stored_token, what="a stored guest token")
        req = urllib.request.Request(base + "/api/account", headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(req, timeout=10) as resp:
            self.assertTrue(json.loads(resp.read())["account"]["isGuest"])

        driver.execute("[...document.querySelectorAll('.bottom-nav-label')].find(l => l.textContent === '账户').click()")
        wait_for(lambda: driver.execute("const n = document.querySelector('.user-name'); return n && n.textContent")
                 == "游客账户", what="the guest in the account view")

    def test_close_dialog_hides_the_window(self):
        driver = WebDriver(self.env)
        self.addCleanup(driver.close)
        driver.start()
        wid = wait_for(find_window, what="the main window")
        dialog_open = lambda: driver.execute("return document.querySelector('[role=dialog]') !== null")

        # The title bar's close button asks; cancel keeps everything as it was.
        wait_for(lambda: driver.execute("return document.querySelector('button[aria-label=\"关闭\"]') !== null"),
                 what="the title bar")
        driver.execute("document.querySelector('button[aria-label=\"关闭\"]').click()")
        wait_for(dialog_open, what="the close dialog")
        driver.execute("[...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent === '取消').click()")
        wait_for(lambda: not dialog_open(), what="the dialog to close")
        self.assertIn("IsViewable", window_info(wid))

        # The window manager's close asks the same; confirming the tray choice, remembered, hides.
        def ask_to_close():
            # Sent again until the page shows the dialog: its listener may not be registered yet.
            subprocess.run([SEND_DELETE, wid], check=True)
            return wait_for_optional(dialog_open, 1.0)
        wait_for(ask_to_close, timeout=15, what="the close dialog from the window manager")
        driver.execute("document.querySelector('[role=dialog] input[type=checkbox]').click()")
        driver.execute("[...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent === '确定').click()")
        wait_for(lambda: "IsViewable" not in window_info(wid), what="hidden window")
        self.assertEqual(driver.execute("return localStorage.getItem('kelo.closeChoice')"), "tray")

    def test_start_at_log_on_switch_writes_an_autostart_entry(self):
        driver = WebDriver(self.env)
        self.addCleanup(driver.close)
        driver.start()
        entry = os.path.join(self.home, "config", "autostart", "Pellix.desktop")
        switch = "[...document.querySelectorAll('[role=switch]')].find(s => " \
                 "['开机启动', 'Launch at startup'].includes(s.getAttribute('aria-label')))"

        # The account view's switch, off while no task exists.
        wait_for(lambda: driver.execute("return document.querySelectorAll('.bottom-nav button').length") == 4,
                 what="the navigation")
        driver.execute("document.querySelectorAll('.bottom-nav button')[3].click()")
        wait_for(lambda: driver.execute(f"return !!{switch}"), what="the log-on switch")
        self.assertEqual(driver.execute(f"return {switch}.getAttribute('aria-checked')"), "false")

        # On: the stand-in writes an autostart entry that starts this very program.
        driver.execute(f"{switch}.click()")
        wait_for(lambda: driver.execute(f"return {switch}.getAttribute('aria-checked')") == "true", what="switch on")
        with open(entry, encoding="utf-8") as f:
            self.assertIn('\nExec="%s"\n' % os.path.realpath(BIN), f.read())
        self.assertEqual(driver.invoke("get_startup_enabled"), ("ok", True))

        # Off: the entry goes.
        wait_for(lambda: driver.execute(f"return !{switch}.disabled"), what="switch settled")
        driver.execute(f"{switch}.click()")
        wait_for(lambda: driver.execute(f"return {switch}.getAttribute('aria-checked')") == "false", what="switch off")
        self.assertFalse(os.path.exists(entry))
        self.assertEqual(driver.invoke("get_startup_enabled"), ("ok", False))

    def test_tray_menu_shows_the_window_and_quits(self):
        watcher = Watcher()
        self.addCleanup(watcher.close)
        driver = WebDriver(self.env)
        self.addCleanup(driver.close)
        driver.start()
        service, obj = watcher.registered()
        menu, items = tray_menu(service, obj)
        self.assertEqual(sorted(items), sorted(["打开Pellix", "退出Pellix"]))
        title = gdbus("--dest", service, "--object-path", obj, "--method", "org.freedesktop.DBus.Properties.Get",
                      "org.kde.StatusNotifierItem", "Title")
        self.assertIn("'Pellix'", title)

        wid = wait_for(find_window, what="the main window")
        self.assertEqual(driver.invoke("close"), ("ok", None))
        wait_for(lambda: "IsViewable" not in window_info(wid), what="hidden window")
        click(service, menu, items["打开Pellix"])
        wait_for(lambda: "IsViewable" in window_info(wid), what="window shown again")

    def test_tray_quit_exits_with_status_zero(self):
        watcher = Watcher()
        self.addCleanup(watcher.close)
        proc = subprocess.Popen([BIN], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        service, obj = watcher.registered()
        menu, items = tray_menu(service, obj)
        click(service, menu, items["退出Pellix"])
        self.assertEqual(proc.wait(timeout=20), 0)

    def test_exit_app_exits_with_status_zero(self):
        # WebKitWebDriver starts the program; a wrapper reports how it ended.
        status = os.path.join(self.home, "status")
        wrapper = os.path.join(self.home, "pellix-wrapper")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{BIN}" "$@"\necho $? > "{status}"\n')
        os.chmod(wrapper, 0o755)
        driver = WebDriver(self.env)
        self.addCleanup(driver.close)
        driver.start(binary=wrapper)
        driver.invoke("exit_app")  # the page goes away with the program; the answer may be lost
        def ended():
            try:
                with open(status) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return None
        code = wait_for(ended, what="the program's end")
        self.assertEqual(code, "0")

    def test_tray_setup_error_stops_the_program(self):
        # With a StatusNotifier host the tray's picture goes into a folder under XDG_RUNTIME_DIR;
        # a runtime folder that does not exist makes the tray's set-up fail.
        watcher = Watcher()
        self.addCleanup(watcher.close)
        env = dict(self.env, XDG_RUNTIME_DIR=os.path.join(self.home, "missing"))
        proc = subprocess.run([BIN], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              timeout=30)
        self.assertEqual(proc.returncode, 101)
        self.assertIn("setup hook failed: cannot create the tray icon folder", proc.stderr)
        self.assertIsNone(find_window())

    def test_local_storage_survives_quit_and_restart(self):
        driver = WebDriver(self.env)
        self.addCleanup(driver.close)
        driver.start()
        driver.execute("localStorage.setItem('kelo.e2e', 'kept');")
        driver.invoke("exit_app")  # the page goes away with the program; the answer may be lost
        driver.close()

        again = WebDriver(self.env)
        self.addCleanup(again.close)
        again.start()
        self.assertEqual(again.execute("return localStorage.getItem('kelo.e2e')"), "kept")


    def use_standins(self):
        """The stand-in core, and the firewall stand-in's records in the private home."""
        self.env["KELO_SING_BOX_PATH"] = CORE
        self.env["XDG_STATE_HOME"] = os.path.join(self.home, "state")

    def start_with_status(self, driver):
        """Starts the program through a wrapper that records its pid and how it ended."""
        self.pid_file = os.path.join(self.home, "pid")
        self.status_file = os.path.join(self.home, "status")
        wrapper = os.path.join(self.home, "pellix-wrapper")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{BIN}" "$@" &\necho $! > "{self.pid_file}"\nwait $!\necho $? > "{self.status_file}"\n')
        os.chmod(wrapper, 0o755)
        driver.start(binary=wrapper)
        with open(self.pid_file) as f:
            return int(f.read())

    def ended_status(self):
        def ended():
            try:
                with open(self.status_file) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return None
        return wait_for(ended, what="the program's end")

    def start_connect(self, driver):
        """Starts a connect with the stand-in core and waits until its core is in its start wait."""
        driver.execute("""window.__PELLIX_INTERNALS__.invoke('connect', {nodeId: 'a', smartSplit: false, token: 't',
            nodes: [{id: 'a', name: 'A', proxyTag: 'proxy', outbounds: [{type: 'vless', tag: 'proxy',
            server: '127.0.0.1', server_port: 9, uuid: '00000000-0000-4000-8000-000000000000'}]}]})
            .catch(() => {});""")
        return wait_for(lambda: core_processes(self.home), what="the core started")

    def test_a_quit_signal_during_a_connect_ends_like_the_tray_quit(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.setUp()
                self.use_standins()
                driver = WebDriver(self.env)
                self.addCleanup(driver.close)
                pid = self.start_with_status(driver)
                cores = self.start_connect(driver)
                os.kill(pid, sig)
                self.assertEqual(self.ended_status(), "0")
                self.assertEqual(core_processes(self.home), [], f"{cores} left running")
                data = [os.path.join(self.env["XDG_DATA_HOME"], d) for d in os.listdir(self.env["XDG_DATA_HOME"])]
                for folder in data:
                    self.assertFalse(os.path.exists(os.path.join(folder, "connection.json")), folder)
                driver.close()

    def test_the_web_process_gets_the_start_up_switches_and_later_children_the_users_environment(self):
        """The web process starts with WebKit's and GTK's GPU switches (where the user set none),
        the program's own process has not loaded libcurl before its first request, and a child
        started later (the core) sees the user's environment again."""
        switches = {"GDK_GL": "disable", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
                    "WEBKIT_WEB_RENDER_DEVICE_FILE": "/dev/null/no-render-device"}
        for name in switches:
            self.env.pop(name, None)
        self.env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "0"  # the user's own value wins
        self.use_standins()
        driver = WebDriver(self.env)
        self.addCleanup(driver.close)
        pid = self.start_with_status(driver)

        web = [p for p in children_of(pid) if comm_of(p).startswith("WebKitWebProc")]
        self.assertTrue(web, "no web process")
        for process in web:
            environment = environ_of(process)
            for name, value in switches.items():
                self.assertEqual(environment.get(name), value, name)
            self.assertEqual(environment.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "0")
        with open(f"/proc/{pid}/maps") as f:
            self.assertNotIn("/libcurl", f.read(), "libcurl loaded before any request")

        cores = self.start_connect(driver)
        for core in cores:
            environment = environ_of(core)
            for name in switches:
                self.assertNotIn(name, environment, f"the core inherited {name}")
            self.assertEqual(environment.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "0")
        driver.invoke("disconnect")

    def test_the_programs_folders_are_the_users_alone_from_the_start(self):
        """WebKit fills the program's data and cache folders as the page loads, before any file of
        the program's own: they are private (0700) by then; on the next start too, where an older
        build left them open."""
        def private_folders():
            driver = WebDriver(self.env)
            try:
                driver.start()
                folders = []
                for base in (self.env["XDG_DATA_HOME"], self.env["XDG_CACHE_HOME"]):
                    folders += [os.path.join(base, d) for d in os.listdir(base)
                                if os.path.isdir(os.path.join(base, d, "webview"))]
                self.assertEqual(len(folders), 2, folders)
                for folder in folders:
                    self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
                return folders
            finally:
                driver.close()

        for folder in private_folders():
            os.chmod(folder, 0o755)
        private_folders()

    def test_a_killed_program_leaves_no_core(self):
        self.use_standins()
        driver = WebDriver(self.env)
        self.addCleanup(driver.close)
        pid = self.start_with_status(driver)
        cores = self.start_connect(driver)
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(self.ended_status(), str(128 + signal.SIGKILL))
        wait_for(lambda: not core_processes(self.home), timeout=10, what=f"the end of the cores {cores}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
