#!/usr/bin/python3
"""The whole program's servers in the test network (tests/netlab): what the lab build of the
program talks to besides the lab's own origin, DNS, DNS-over-HTTPS and ss-server.

In the server namespace, on every server address:
  port 4310  the local account service (on 11.64.0.1 only: it answers its own host name only;
             its /__test/ controls open), its member line a Shadowsocks line to the lab's
             ss-server (aes-128-gcm), its data in <dir>/account-service.json; with
             LAB_NEW_MEMBER_DAYS=N in the environment every account it makes is a member for N
             days from its start (scripts/run --lab; the lab suite grants membership itself)
  port 8080  a plain file server over <dir>/sites: /rules/geosite-cn.srs and
             /rules/chnroutes.txt (the route-rule sources: the repository's lists plus the lab's
             domestic site, "lab.cn" and its address),
             /sub/lab.txt (a subscription of one Shadowsocks line, chacha20-ietf-poly1305)

The addresses here are the ones tests/e2e/lab-settings.json builds into the program.

  lab.py run -- CMD...  build a lab, start the servers, run CMD in the client namespace (with
                        NETLAB_JSON and LAB_SERVERS_JSON), remove everything, exit with CMD's status
"""
import base64
import ctypes
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
NETLAB = os.path.join(HERE, "..", "netlab", "netlab.py")
PACKAGED_RULES = os.path.join(HERE, "..", "..", "packages", "route-rules")
ACCOUNT_SERVICE_ADDRESS = "11.64.0.1"
ACCOUNT_SERVICE_PORT = 4310
SITES_PORT = 8080
SUBSCRIPTION_PATH = "/sub/lab.txt"
DOMESTIC_SUFFIX = "lab.cn"
MEMBER_CIPHER = "aes-128-gcm"
SUBSCRIPTION_CIPHER = "chacha20-ietf-poly1305"


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL, 0, 0, 0)


def wait_for(test, seconds, what):
    deadline = time.monotonic() + seconds
    while not test():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not come up within {seconds} s")
        time.sleep(0.05)


def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=1) as response:
            return response.status == 200
    except OSError:
        return False


def shadowsocks(lab, method):
    return next(s for s in lab["shadowsocks"] if s["method"] == method)


def build_tree(lab, folder, srs_tool):
    """The files the servers hand out."""
    sites = os.path.join(folder, "sites")
    os.makedirs(os.path.join(sites, "rules"), exist_ok=True)
    os.makedirs(os.path.join(sites, "sub"), exist_ok=True)
    # Shaped like the published lists (the program refuses downloads too small to be real ones):
    # the repository's own lists with the lab's domestic site added.
    with open(os.path.join(PACKAGED_RULES, "domestic-domains.json")) as f:
        suffixes = json.load(f)["domainSuffix"]
    domains = os.path.join(folder, "domestic-domains.json")
    with open(domains, "w") as f:
        json.dump({"domainSuffix": [*suffixes, DOMESTIC_SUFFIX]}, f)
    subprocess.run([srs_tool, "write", domains, os.path.join(sites, "rules", "geosite-cn.srs")], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(PACKAGED_RULES, "sing-box", "chnroutes.txt")) as f:
        routes = f.read()
    with open(os.path.join(sites, "rules", "chnroutes.txt"), "w") as f:
        f.write(f"{routes.rstrip()}\n{lab['domestic']['address']}/32\n")
    ss = shadowsocks(lab, SUBSCRIPTION_CIPHER)
    userinfo = base64.urlsafe_b64encode(f"{ss['method']}:{ss['password']}".encode()).decode().rstrip("=")
    link = f"ss://{userinfo}@{ss['address']}:{ss['port']}#%E5%AE%9E%E9%AA%8C%E8%AE%A2%E9%98%85"
    with open(os.path.join(sites, "sub", "lab.txt"), "w") as f:
        f.write(base64.b64encode((link + "\n").encode()).decode())
    member = shadowsocks(lab, MEMBER_CIPHER)
    lines = [{"id": "lab-ss", "name": "实验线路", "region": "LAB",
              "outbound": {"type": "shadowsocks", "server": member["address"], "server_port": member["port"],
                           "method": member["method"], "password": member["password"]}}]
    lines_file = os.path.join(folder, "lines.json")
    with open(lines_file, "w") as f:
        json.dump(lines, f, ensure_ascii=False)
    return sites, lines_file


class Servers:
    """The account service and the file server in the lab's server namespace."""

    def __init__(self, lab, build):
        self.lab = lab
        self.folder = os.path.join(lab["dir"], "program")
        os.makedirs(self.folder, exist_ok=True)
        self.sites, self.lines = build_tree(lab, self.folder, os.path.join(build, "tools", "route-rules", "pellix-srs"))
        self.service_script = os.path.join(build, "tools", "account-service", "dist", "main.js")
        self.data = os.path.join(self.folder, "account-service.json")
        self.children = []
        self.base = f"http://{ACCOUNT_SERVICE_ADDRESS}:{ACCOUNT_SERVICE_PORT}"
        self.subscription_url = f"http://{lab['origin']['address']}:{SITES_PORT}{SUBSCRIPTION_PATH}"
        self.new_member_days = os.environ.get("LAB_NEW_MEMBER_DAYS") or None

    def spawn(self, argv, log_name):
        log = open(os.path.join(self.folder, log_name), "ab")
        child = subprocess.Popen(["ip", "netns", "exec", self.lab["server_ns"], *argv], stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        self.children.append(child)
        return child

    def start(self):
        members = ["--new-member-days", self.new_member_days] if self.new_member_days else []
        self.spawn(["node", self.service_script, "--host", ACCOUNT_SERVICE_ADDRESS, "--port", str(ACCOUNT_SERVICE_PORT),
                    "--lines", self.lines, "--data", self.data, "--test-endpoints", *members], "account-service.log")
        self.spawn([sys.executable, "-m", "http.server", "--bind", "::", "--directory", self.sites, str(SITES_PORT)],
                   "sites.log")
        wait_for(lambda: answers(self.base + "/api/billing/plans"), 20, "the account service")
        wait_for(lambda: answers(self.subscription_url), 20, "the file server")
        return self

    def description(self):
        return {"account_service": self.base, "subscription_url": self.subscription_url,
                "account_service_log": os.path.join(self.folder, "account-service.log"),
                "sites_log": os.path.join(self.folder, "sites.log"),
                "rule_set": os.path.join(self.sites, "rules", "geosite-cn.srs"),
                "domestic_suffix": DOMESTIC_SUFFIX, "member_cipher": MEMBER_CIPHER,
                "subscription_cipher": SUBSCRIPTION_CIPHER, "new_member_days": self.new_member_days}

    def grant(self, token, days):
        request = urllib.request.Request(self.base + "/__test/grant", method="POST",
                                         data=json.dumps({"token": token, "days": days}).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())

    def stop(self):
        for child in self.children:
            if child.poll() is None:
                child.terminate()
        for child in self.children:
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


def default_build():
    return os.environ.get("PELLIX_LAB_BUILD_DIR") or os.path.join(HERE, "..", "..", "build-lab")


def main(argv):
    if len(argv) >= 2 and argv[0] == "run" and argv[1] == "--":
        # The servers first, then the command beside them in the client namespace.
        inner = [sys.executable, os.path.abspath(__file__), "_inner", "--", *argv[2:]]
        lab = subprocess.Popen([sys.executable, NETLAB, "run", "--", *inner])
        # Ctrl-C reaches the whole terminal group; a signal to this process alone (a time limit,
        # a service manager) is passed on, so the lab still comes down in order.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, lambda received, _frame: lab.send_signal(received))
        while True:
            try:
                return lab.wait()
            except InterruptedError:
                continue
    if len(argv) >= 2 and argv[0] == "_inner" and argv[1] == "--":
        with open(os.environ["NETLAB_JSON"]) as f:
            lab = json.load(f)
        servers = Servers(lab, default_build())
        try:
            servers.start()
            path = os.path.join(servers.folder, "servers.json")
            with open(path, "w") as f:
                json.dump(servers.description(), f)
            command = subprocess.Popen(argv[2:], env=dict(os.environ, LAB_SERVERS_JSON=path))
            while True:
                try:
                    return command.wait()
                except KeyboardInterrupt:
                    continue  # a Ctrl-C reached the command too: the servers stay until it has ended
        finally:
            servers.stop()
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
