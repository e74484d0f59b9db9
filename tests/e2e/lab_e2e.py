#!/usr/bin/python3
"""The installed program in the test network, as a user uses it: the lab build (its settings
point at the lab's servers, its own core as the installation copy) inside the client namespace,
driven through WebKitGTK's WebDriver, with what happened checked on the network and on disk.

Run by run-lab.sh through `lab.py run --`, so it runs inside the client namespace with
NETLAB_JSON and LAB_SERVERS_JSON set, a private X server and session bus around it."""
import base64
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

PREFIX = os.environ["PELLIX_LAB_PREFIX"]
os.environ.setdefault("PELLIX_BIN", os.path.join(PREFIX, "bin", "pellix"))
os.environ.setdefault("PELLIX_SEND_DELETE", "/bin/false")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing left in the source tree
from shell_e2e import (WebDriver, Watcher, click, find_window, tray_menu, wait_for,  # noqa: E402
                       window_info, window_props)

BIN = os.environ["PELLIX_BIN"]
with open(os.environ["NETLAB_JSON"]) as f:
    LAB = json.load(f)
with open(os.environ["LAB_SERVERS_JSON"]) as f:
    SERVERS = json.load(f)
CLIENT = LAB["client_address"]
ORIGIN = LAB["origin"]
TUN = "KeloVPN"
CORE_NAME = "sing-box"  # the installation copy's file name
# Connecting starts a core, waits for its TUN and checks the public addresses: a busy machine
# takes a while.
CONNECT_TIMEOUT = 60


def fetch(url, timeout=5):
    """What another program in the client namespace gets: the origin answers with the address it
    saw, so the client's own address means direct and any other the proxy."""
    out = subprocess.run(["curl", "-sS", "--max-time", str(timeout), url], capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else f"curl failed: {out.stderr.strip()}"


def link_exists(name):
    return subprocess.run(["ip", "link", "show", name], capture_output=True).returncode == 0


CORE_RULE_MARK = "proto 223"  # the core tags its policy rules so that its next start finds them


def ip_rules():
    return subprocess.run(["ip", "rule"], capture_output=True, text=True).stdout


def foreign_rules(text):
    """The policy rules that are not the core's. The engine ends a core with SIGKILL, which leaves
    the core's rules behind (harmless once its TUN and table are gone; its next start removes
    them); every other rule must be as it was."""
    return [line for line in text.splitlines() if CORE_RULE_MARK not in line]


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        for path in glob.glob(f"/proc/{current}/task/*/children"):
            try:
                with open(path) as f:
                    children = [int(p) for p in f.read().split()]
            except OSError:
                continue
            found += children
            todo += children
    return found


def process_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


NETWORK = os.readlink("/proc/self/ns/net")


def in_this_network(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/net") == NETWORK
    except OSError:
        return False


def cores():
    """Every core running in the client namespace (ours: the tests start each one). The machine's
    other cores (another lab's, a CI run's) share our process list but not our network."""
    return [int(p) for p in os.listdir("/proc")
            if p.isdigit() and process_name(int(p)) == CORE_NAME and in_this_network(int(p))]


def log_lines(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def origin_requests():
    """(peer, path) of every request the origin has answered so far."""
    return [tuple(line.split(" ", 1)) for line in log_lines(ORIGIN["log"]) if " " in line]


def member_line_requests():
    """The account service's answered requests for a member's lines."""
    return [line for line in log_lines(SERVERS["account_service_log"]) if " GET /api/client/nodes 200 " in line]


def all_files(folder):
    """Every file below folder, hidden ones included (glob would leave those out)."""
    return [os.path.join(top, name) for top, _, names in os.walk(folder) for name in names]


def files_under(folder, name):
    return [path for path in all_files(folder) if os.path.basename(path) == name]


def tunnel_core(pids):
    """The connection's core among pids (call it while no line test runs: the line test has a
    core of its own)."""
    found = [pid for pid in pids if process_name(pid) == CORE_NAME]
    return found[0] if len(found) == 1 else None


LOCALES = tempfile.mkdtemp(prefix="pellix-locales-")


def setUpModule():
    # The page's language follows the system's preferred language; the machine may have no
    # locale but C compiled, so the two the tests use are compiled here (LOCPATH).
    for name in ("zh_CN", "en_US"):
        subprocess.run(["localedef", "-i", name, "-f", "UTF-8", os.path.join(LOCALES, f"{name}.UTF-8")],
                       check=True, capture_output=True)


def tearDownModule():
    shutil.rmtree(LOCALES, ignore_errors=True)


def program_env(home, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELO_")}
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "NO_AT_BRIDGE": "1",
        "LOCPATH": LOCALES,
        "LANG": "zh_CN.UTF-8",
        "LANGUAGE": "zh_CN",
        # The core's DNS-over-HTTPS servers carry certificates of the lab's test CA.
        "SSL_CERT_FILE": LAB["ca_file"],
    })
    env.update(extra)
    return env


def js_string(text):
    return json.dumps(text)


class Page:
    """The running program's page, through WebDriver."""

    def __init__(self, test, env, binary=BIN):
        self.driver = WebDriver(env)
        test.addCleanup(self.close)
        self.driver.start(binary=binary)
        self.closed = False

    def close(self):
        if not self.closed:
            self.closed = True
            self.driver.close()

    def js(self, script, *args):
        return self.driver.execute(script, args)

    def invoke(self, cmd, args=None):
        return self.driver.invoke(cmd, args)

    def program_pid(self):
        return next((p for p in descendants(self.driver.proc.pid) if process_name(p) == os.path.basename(BIN)), None)

    def core_pid(self):
        return tunnel_core(descendants(self.driver.proc.pid))

    def wait_js(self, script, what, timeout=20, *args):
        return wait_for(lambda: self.js(script, *args), timeout=timeout, what=what)

    def nav(self, label):
        self.wait_js("return document.querySelectorAll('.bottom-nav button').length === 4", "the navigation")
        self.js("[...document.querySelectorAll('.bottom-nav-label')].find(l => l.textContent === arguments[0])"
                ".closest('button').click()", label)

    def state_line(self):
        return self.js("const s = document.querySelector('.state-line'); return s && s.textContent")

    def notice(self):
        return self.js("const n = document.querySelector('.notice-bar-text'); return n ? n.textContent : ''")

    def wait_notice(self, predicate, what, timeout=CONNECT_TIMEOUT):
        try:
            return wait_for(lambda: (lambda n: n if predicate(n) else None)(self.notice()), timeout=timeout, what=what)
        except AssertionError as error:
            raise AssertionError(f"{error}; the notice is {self.notice()!r}") from None

    def dismiss_notice(self):
        self.js("const b = document.querySelector('.notice-bar-close'); if (b) b.click()")
        self.wait_js("const n = document.querySelector('.notice-bar-text'); return !n || n.textContent === ''",
                     "the dismissed notice", 10)

    def power(self):
        self.wait_js("const b = document.querySelector('.power-button'); return b && !b.disabled", "the power button")
        self.js("document.querySelector('.power-button').click()")

    def connect(self):
        self.power()
        wait_for(lambda: self.state_line() == "已连接", timeout=CONNECT_TIMEOUT,
                 what=f"the connected state (notice: {self.notice()!r})")

    def disconnect(self):
        self.power()
        wait_for(lambda: self.state_line() == "未连接", timeout=CONNECT_TIMEOUT, what="the disconnected state")

    def switch(self, label):
        return f"[...document.querySelectorAll('[role=switch]')].find(s => s.getAttribute('aria-label') === {js_string(label)})"

    def set_switch(self, label, on):
        sw = self.switch(label)
        self.wait_js(f"return !!{sw}", f"the switch {label}")
        if (self.js(f"return {sw}.getAttribute('aria-checked')") == "true") != on:
            self.wait_js(f"return !{sw}.disabled", f"the switch {label} settled")
            self.js(f"{sw}.click()")
        self.wait_js(f"return {sw}.getAttribute('aria-checked') === {js_string('true' if on else 'false')}",
                     f"the switch {label} {'on' if on else 'off'}", CONNECT_TIMEOUT)

    def token(self):
        answer = self.invoke("get_session")
        return answer[1] if len(answer) == 2 and answer[0] == "ok" else None


def grant_membership(token, days=30):
    request = urllib.request.Request(SERVERS["account_service"] + "/__test/grant", method="POST",
                                     data=json.dumps({"token": token, "days": days}).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read())["account"]


def account_of(token):
    request = urllib.request.Request(SERVERS["account_service"] + "/api/account",
                                     headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read())["account"]


class LabTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pellix-lab-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.env = program_env(self.home)
        self.rules_before = ip_rules()
        self.addCleanup(self.check_network_left_as_found)

    def check_network_left_as_found(self):
        # Every test ends its programs; the cores they started must be gone with them and the
        # client's network as it was, or the next test would run on a changed network.
        leftover = cores()
        for pid in leftover:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(leftover, [], "a core outlived its program")
        wait_for(lambda: not link_exists(TUN), timeout=10, what="the TUN interface to go")
        self.assertEqual(foreign_rules(ip_rules()), foreign_rules(self.rules_before))
        # At most one set of the core's own rules, however many cores came and went.
        own = [line for line in ip_rules().splitlines() if CORE_RULE_MARK in line]
        self.assertEqual(len(own), len(set(line.split(":", 1)[1] for line in own)))

    def data_dir(self):
        return os.path.join(self.home, "data")

    def member_page(self, env=None):
        """A started program whose guest account got a membership, on the connection view with
        the account's line chosen."""
        page = Page(self, env or self.env)
        token = wait_for(page.token, what="the guest's stored token")
        grant_membership(token)
        self.wait_member_line(page)
        return page, token

    def wait_member_line(self, page):
        """Until the connection view offers the member's line. The membership view refreshes the
        account when the window gains focus (the scenario of its timed poll is its own test)."""
        page.nav("会员")
        page.wait_js("return !!document.querySelector('.membership-view')", "the membership view")
        page.wait_js("window.dispatchEvent(new Event('focus'));"
                     "return document.querySelector('.membership-view').innerText.includes('天')",
                     "the membership in the view", 20)
        page.nav("连接")
        page.wait_js("const n = document.querySelector('.route-card-name'); return n && n.textContent === '实验线路'",
                     "the member's line", CONNECT_TIMEOUT)

    def test_first_start_creates_a_guest_in_the_preferred_language_and_remembers_it(self):
        page = Page(self, program_env(self.home, LANG="en_US.UTF-8", LANGUAGE="en_US"))
        wid = wait_for(find_window, what="the main window")
        info, props = window_info(wid), window_props(wid)
        self.assertIn("Width: 380", info)
        self.assertIn("Height: 690", info)
        self.assertRegex(props, r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0")

        token = wait_for(page.token, what="the guest's stored token")
        self.assertTrue(account_of(token)["isGuest"])
        self.assertEqual(page.js("return document.documentElement.lang"), "en")
        page.nav("Account")
        page.wait_js("const n = document.querySelector('.user-name'); return n && n.textContent === 'Guest account'",
                     "the guest in the account view")
        page.invoke("exit_app")
        page.close()

        # The system's language changes; the page keeps the one it chose at the first start, and
        # the same guest.
        again = Page(self, program_env(self.home))
        again.wait_js("return document.documentElement.lang === 'en'", "the remembered language")
        self.assertEqual(again.token(), token)
        again.invoke("exit_app")
        again.close()

        # Another user whose system prefers Chinese gets Chinese.
        other_home = os.path.join(self.home, "other")
        other = Page(self, program_env(other_home))
        other.wait_js("return document.documentElement.lang === 'zh-CN'", "the page in Chinese")
        other.nav("账户")
        other.wait_js("const n = document.querySelector('.user-name'); return n && n.textContent === '游客账户'",
                      "the guest in the account view")

    def test_membership_line_connects_carries_traffic_and_disconnects(self):
        self.assertEqual(fetch(f"http://{ORIGIN['address']}/"), CLIENT)
        page = Page(self, self.env)
        token = wait_for(page.token, what="the guest's stored token")
        page.nav("会员")
        page.wait_js("return !!document.querySelector('.membership-view')", "the membership view")
        asked = len(member_line_requests())
        grant_membership(token)
        # The view's poll (every 12 s) picks the membership up and asks for the member's lines
        # (no focus event here: that would refresh at once); the line is on the connection view
        # without a new start.
        wait_for(lambda: len(member_line_requests()) > asked, timeout=45, what="the poll asking for the member's lines")
        page.nav("连接")
        page.wait_js("const n = document.querySelector('.route-card-name'); return n && n.textContent === '实验线路'",
                     "the member's line", 5)

        # Disconnected, the line test runs a probe core of its own for the line: its request
        # reaches the public check address from the server's side, with no TUN and the routes
        # untouched; the probe core and its configuration are gone afterwards.
        before = len(origin_requests())
        page.js("document.querySelector('.line-test-button').click()")
        page.wait_notice(lambda n: " ms" in n and "延迟" in n, "the probe core's latency")
        probed = origin_requests()[before:]
        self.assertTrue([peer for peer, path in probed if path == "/generate_204" and
                         peer in LAB["server_side_addresses"]], f"no check through the proxy: {probed}")
        self.assertFalse(link_exists(TUN))
        self.assertEqual(foreign_rules(ip_rules()), foreign_rules(self.rules_before))
        self.assertTrue(files_under(self.data_dir(), "probe.log"), "the probe core left no log")
        self.assertEqual(files_under(self.data_dir(), "probe.json"), [])
        wait_for(lambda: cores() == [], timeout=15, what="the probe core to end")
        self.assertEqual(fetch(f"http://{ORIGIN['address']}/"), CLIENT)

        page.connect()

        self.assertTrue(link_exists(TUN))
        # Another program's request goes through the proxy: the origin sees the server's side.
        seen = fetch(f"http://{ORIGIN['address']}/")
        self.assertIn(seen, LAB["server_side_addresses"])
        self.assertEqual(fetch(f"http://{ORIGIN['name']}/"), seen)

        # Connected, the line test checks through the running core's tunnel instead, with no
        # probe core beside it.
        page.wait_js("return !document.querySelector('.line-test-button').disabled", "the line test button")
        page.dismiss_notice()  # the probe's latency
        before = len(origin_requests())
        page.js("document.querySelector('.line-test-button').click()")
        wait_for(lambda: [peer for peer, path in origin_requests()[before:] if path == "/generate_204"],
                 timeout=CONNECT_TIMEOUT, what="the line test's check")
        page.wait_notice(lambda n: " ms" in n and "延迟" in n, "the line test's latency through the tunnel")
        self.assertTrue(all(peer in LAB["server_side_addresses"] for peer, path in origin_requests()[before:]),
                        origin_requests()[before:])
        self.assertEqual(len(cores()), 1, "a probe core beside the connection's")

        # Smart routing on: the domestic-listed name goes direct, the others still through.
        page.set_switch("智能分流", True)
        wait_for(lambda: page.state_line() == "已连接", timeout=CONNECT_TIMEOUT, what="connected again")
        wait_for(lambda: fetch(f"http://{LAB['domestic']['name']}/") == CLIENT, timeout=20,
                 what="the domestic name going direct")
        self.assertIn(fetch(f"http://{ORIGIN['name']}/"), LAB["server_side_addresses"])
        # The rule set in use is the one the lab build's rule source hands out.
        with open(SERVERS["rule_set"], "rb") as f:
            served = f.read()
        stored = files_under(self.data_dir(), "geosite-cn.srs")
        self.assertTrue(stored, "no rule set in the data folder")
        for path in stored:
            with open(path, "rb") as f:
                self.assertEqual(f.read(), served, path)

        page.disconnect()
        wait_for(lambda: not link_exists(TUN), timeout=10, what="the TUN interface to go")
        self.assertEqual(fetch(f"http://{ORIGIN['address']}/"), CLIENT)
        self.assertEqual(cores(), [])

    def test_core_killed_while_connected_is_shown_and_the_network_works_directly(self):
        page, _ = self.member_page()
        page.connect()
        core = page.core_pid()
        self.assertIsNotNone(core)
        os.kill(core, signal.SIGKILL)
        page.wait_notice(lambda n: n == "VPN 核心已停止，连接已断开。请点击“测试线路”查看线路是否可用。",
                         "the stopped core's notice")
        wait_for(lambda: page.state_line() == "未连接", what="the disconnected state")
        wait_for(lambda: not link_exists(TUN), timeout=10, what="the TUN interface to go")
        wait_for(lambda: fetch(f"http://{ORIGIN['address']}/") == CLIENT, timeout=20, what="the direct network")
        self.assertEqual(cores(), [])

    def test_program_killed_while_connected_leaves_no_core_and_connects_again(self):
        page, _ = self.member_page()
        page.connect()
        program = page.program_pid()
        os.kill(program, signal.SIGKILL)
        wait_for(lambda: cores() == [], timeout=15, what="the core to end with its program")
        wait_for(lambda: fetch(f"http://{ORIGIN['address']}/") == CLIENT, timeout=20, what="the direct network")
        page.close()

        again = Page(self, self.env)
        self.wait_member_line(again)
        self.assertEqual(again.state_line(), "未连接")
        again.connect()
        self.assertIn(fetch(f"http://{ORIGIN['address']}/"), LAB["server_side_addresses"])
        again.disconnect()

    def import_subscription(self, page, url):
        page.nav("账户")
        field = "document.querySelector('input[aria-label=\"线路订阅链接\"]')"
        if not page.js(f"return !!{field}"):
            page.wait_js("return !!document.querySelector('.disclosure')", "the subscription panel")
            page.js("[...document.querySelectorAll('.disclosure')].find(b => b.textContent.includes('订阅链接')).click()")
        page.wait_js(f"return !!{field}", "the subscription field")
        page.js(f"const i = {field}; i.value = arguments[0]; i.dispatchEvent(new Event('input', {{bubbles: true}}));"
                "[...i.form.querySelectorAll('button')].find(b => b.type === 'submit').click()", url)

    def test_subscription_from_the_subscription_server_connects_and_private_links_are_refused(self):
        page = Page(self, self.env)
        wait_for(page.token, what="the guest's stored token")
        # The file server answers on the lab's private address and on the client's loopback
        # too (a forwarded port would look the same to the program): the back end refuses both
        # before asking, so neither server sees a request and nothing is stored; the page shows
        # its general import failure for a back-end text.
        loopback_log = os.path.join(self.home, "loopback.log")
        with open(loopback_log, "wb") as log:
            loopback = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                         os.path.dirname(os.path.abspath(__file__)), "8080"],
                                        stdout=log, stderr=log)
        self.addCleanup(lambda: (loopback.terminate(), loopback.wait(timeout=10)))
        wait_for(lambda: "curl failed" not in fetch("http://127.0.0.1:8080/lab.py"), what="the loopback server")
        loopback_seen = len(log_lines(loopback_log))
        sites_seen = len(log_lines(SERVERS["sites_log"]))
        for url in ("http://127.0.0.1:8080/lab.py", f"http://{LAB['private']['address']}:8080/sub/lab.txt",
                    f"http://[{LAB['private']['address6']}]:8080/sub/lab.txt", "http://localhost:8080/lab.py"):
            self.assertEqual(page.invoke("fetch_subscription", {"url": url}), ("err", "订阅链接必须指向公网服务器。"))
            self.import_subscription(page, url)
            page.wait_notice(lambda n: n == "导入订阅失败，请检查链接后重试。", f"the failed import of {url}", 20)
            self.assertEqual(page.invoke("get_subscription")[1]["configured"], False)
            page.dismiss_notice()  # so that the next link's failure is its own notice
        self.assertEqual(log_lines(loopback_log)[loopback_seen:], [], "the loopback server was asked")
        self.assertEqual([line for line in log_lines(SERVERS["sites_log"])[sites_seen:] if "/sub/" in line], [],
                         "the private address was asked")
        self.assertEqual(files_under(self.home, "subscription.bin"), [])

        self.import_subscription(page, SERVERS["subscription_url"])
        page.wait_notice(lambda n: n == "订阅导入成功，已添加 1 条线路。", "the import")
        page.nav("连接")
        page.connect()
        self.assertIn(fetch(f"http://{ORIGIN['address']}/"), LAB["server_side_addresses"])
        page.disconnect()

    def test_automatic_connection_at_start_and_launch_at_log_on(self):
        page, _ = self.member_page()
        page.nav("账户")
        page.set_switch("启动时自动连接", True)
        entry = os.path.join(self.home, "config", "autostart", "Pellix.desktop")
        page.set_switch("开机启动", True)
        with open(entry) as f:
            self.assertIn(f'\nExec="{os.path.realpath(BIN)}"\n', f.read())
        page.set_switch("开机启动", False)
        self.assertFalse(os.path.exists(entry))
        page.invoke("exit_app")
        page.close()
        wait_for(lambda: cores() == [], timeout=15, what="no core after the exit")

        again = Page(self, self.env)
        wait_for(lambda: again.state_line() == "已连接", timeout=CONNECT_TIMEOUT, what="the automatic connection")
        self.assertIn(fetch(f"http://{ORIGIN['address']}/"), LAB["server_side_addresses"])
        again.disconnect()

    def test_close_to_tray_and_quit_from_the_tray_stops_the_core(self):
        watcher = Watcher()
        self.addCleanup(watcher.close)
        # WebKitWebDriver starts the program; a wrapper reports how it ended.
        status = os.path.join(self.home, "status")
        wrapper = os.path.join(self.home, "pellix-wrapper")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{BIN}" "$@"\necho $? > "{status}"\n')
        os.chmod(wrapper, 0o755)
        page = Page(self, self.env, binary=wrapper)
        grant_membership(wait_for(page.token, what="the guest's stored token"))
        self.wait_member_line(page)
        service, obj = watcher.registered()
        menu, items = tray_menu(service, obj)
        page.connect()
        wid = wait_for(find_window, what="the main window")

        page.js("document.querySelector('button[aria-label=\"关闭\"]').click()")
        page.wait_js("return document.querySelector('[role=dialog]') !== null", "the close dialog")
        page.js("document.querySelector('[role=dialog] input[type=checkbox]').click()")
        page.js("[...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent === '确定').click()")
        wait_for(lambda: "IsViewable" not in window_info(wid), what="the hidden window")
        self.assertEqual(page.js("return localStorage.getItem('kelo.closeChoice')"), "tray")
        self.assertEqual(page.state_line(), "已连接")
        click(service, menu, items["打开Pellix"])
        wait_for(lambda: "IsViewable" in window_info(wid), what="the window shown again")
        # The remembered choice acts at once: the next close hides the window with no dialog.
        page.js("document.querySelector('button[aria-label=\"关闭\"]').click()")
        wait_for(lambda: "IsViewable" not in window_info(wid), what="the window hidden by the remembered choice")
        self.assertFalse(page.js("return document.querySelector('[role=dialog]') !== null"), "the dialog again")
        self.assertEqual(page.state_line(), "已连接")
        click(service, menu, items["打开Pellix"])
        wait_for(lambda: "IsViewable" in window_info(wid), what="the window shown again")

        click(service, menu, items["退出Pellix"])
        def ended():
            try:
                with open(status) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return None
        self.assertEqual(wait_for(ended, timeout=30, what="the program's end"), "0")
        wait_for(lambda: cores() == [], timeout=15, what="the core to stop with the program")
        self.assertEqual(fetch(f"http://{ORIGIN['address']}/"), CLIENT)

    def test_restart_keeps_session_subscription_and_settings_with_no_secret_in_the_files(self):
        # A member with a subscription too: both lines' passwords pass through the program.
        page, token = self.member_page()
        self.import_subscription(page, SERVERS["subscription_url"])
        page.wait_notice(lambda n: n == "订阅导入成功，已添加 1 条线路。", "the import")
        page.nav("连接")
        page.wait_js("const n = document.querySelector('.route-card-name'); return n && n.textContent === '实验订阅'",
                     "the subscription's line chosen")
        page.set_switch("智能分流", False)
        page.connect()
        page.disconnect()
        page.invoke("exit_app")
        page.close()

        again = Page(self, self.env)
        self.assertEqual(again.token(), token)
        again.wait_js("return document.querySelector('.note-box-text').textContent !== ''", "the page")
        again.nav("连接")
        self.assertEqual(again.js(f"return {again.switch('智能分流')}.getAttribute('aria-checked')"), "false")
        subscription = again.invoke("get_subscription")
        self.assertEqual(subscription[0], "ok")
        self.assertEqual(subscription[1]["host"], ORIGIN["address"])
        self.assertEqual([n["name"] for n in subscription[1]["nodes"]], ["实验订阅"])
        again.invoke("exit_app")
        again.close()

        def password(cipher):
            return next(s["password"] for s in LAB["shadowsocks"] if s["method"] == cipher)
        secrets = {"the session token": token,
                   "the subscription's password": password(SERVERS["subscription_cipher"]),
                   "the member line's password": password(SERVERS["member_cipher"]),
                   "the server's address": LAB["server_address"]}
        files = [path for path in all_files(self.data_dir()) if os.path.isfile(path)]
        self.assertTrue(files, "nothing stored at all")
        for path in files:
            with open(path, "rb") as f:
                content = f.read()
            for what, text in secrets.items():
                self.assertNotIn(text.encode(), content, f"{what} readable in {path}")
                self.assertNotIn(base64.b64encode(text.encode()), content, f"{what} readable in {path}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
