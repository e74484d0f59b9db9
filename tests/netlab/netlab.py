#!/usr/bin/python3
"""A test network of our own: a client and a server network namespace joined by a veth pair,
with nothing routed out of them, and in the server namespace the peers the tests talk to.

Commands (all but the helpers need root):
  netlab.py up [--doh PROGRAM] DIR
                            build a lab, write DIR/lab.json, print "ready DIR/lab.json", then
                            keep it until standard input ends or a signal arrives
  netlab.py run [--doh PROGRAM] -- CMD...
                            build a lab in a fresh folder, run CMD inside the client namespace
                            with NETLAB_JSON naming the description, remove the lab, exit with
                            CMD's status
  netlab.py clean           remove what labs of processes that are gone left behind
  netlab.py udp-ask HOST PORT [TEXT]   send one datagram, print the answer (a helper for tests)
  netlab.py tcp-flood HOST PORT COUNT [--hold]   COUNT HTTP requests on as many connections at
                            once, all held open; prints how many completed
  netlab.py udp-flood HOST PORT COUNT [--socks5 RELAY:PORT]   one datagram from each of COUNT
                            new source ports while a quiet flow asks a few times a second
                            (through a SOCKS5 UDP relay when given); prints what the quiet flow saw

The addresses are public ones on purpose (the programs under test treat private ranges as
local): 11.64.0.0/16 and 2602:f9f3:64::/48 inside the namespaces only. Neither namespace has a
route to anywhere else and the server namespace forwards nothing, so no packet leaves them.

A lab is torn down when its owner ends in any way: a janitor process in its own session waits
for the owner to go (even killed) and removes the namespaces, every process still in them
(cores a killed test left running included) and their /etc/netns files. Labs whose owner and
janitor both died (a reboot-less machine crash, a kill of the whole session) are removed by
the next lab's start.

With --doh, PROGRAM (pellix-test-doh: HTTP/2 and HTTP/1.1) serves DNS over HTTPS in front of
the lab's DNS server; without it, or when it is not built, the lab's own Python endpoint does
(HTTP/1.1, GET and POST). The Python servers use the standard library only.
"""

import base64
import resource
import ctypes
import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PREFIX = "pxlab"
NETNS_RE = re.compile(r"^pxlab-(\d+)-[cso]$")

CLIENT_ADDRESS = "11.64.0.2"
SERVER_ADDRESS = "11.64.0.1"
CLIENT_ADDRESS6 = "2602:f9f3:64::2"
SERVER_ADDRESS6 = "2602:f9f3:64::1"
ORIGIN_ADDRESS = "11.64.7.1"          # origin.lab.test: a foreign site
ORIGIN_ADDRESS6 = "2602:f9f3:64:7::1"
DOMESTIC_ADDRESS = "11.64.7.2"        # home.lab.cn: a domestic site (its name ends in "cn")
SHARED_ADDRESS = "11.64.7.3"          # one CDN address of a domestic and a foreign name
SHARED_NAMES = {"domestic": "cdn.lab.cn", "foreign": "cdn.lab.test"}
PRIVATE_ADDRESS = "10.77.0.1"         # the origin again, at a private address
PRIVATE_ADDRESS6 = "fd77::1"
UNROUTED_ADDRESS = "11.99.0.53"       # nothing answers there
ORIGIN_PORT = 80
DNS_PORT = 53
DOH_PORT = 443
UDP_WHOAMI_PORT = 9999
UDP_PORT_WHOAMI_PORT = 9998           # answers with the address and the port it sees
MISBEHAVING_PORTS = {"garbage": 9001, "closes": 9002, "silent": 9003}  # TCP servers that fail their clients
DOWNLOAD_PATH = "/download"
DOWNLOAD_BYTES = 64 * 1024 * 1024
CIPHERS = [("aes-128-gcm", 8388), ("aes-256-gcm", 8389), ("chacha20-ietf-poly1305", 8390)]
# The aes-256-gcm server again, in front of which a relay takes TCP and UDP on the server address
# and sends every UDP reply from another address of the server (a server of several addresses
# that answers from another than the one dialled).
OTHER_REPLY_PORT = 8391
OTHER_REPLY_METHOD = "aes-256-gcm"
OTHER_REPLY_ADDRESS = "11.64.0.3"
DOH_NAME = "doh.lab.test"             # the foreign DoH server's certificate name
DOH_DOMESTIC_NAME = "doh.lab.cn"      # the domestic DoH server, reached by name

ZONE_A = {
    "origin.lab.test": [ORIGIN_ADDRESS],
    "home.lab.cn": [DOMESTIC_ADDRESS],
    DOH_NAME: [SERVER_ADDRESS],
    DOH_DOMESTIC_NAME: [SERVER_ADDRESS],
    "ss.lab.test": [SERVER_ADDRESS],
    SHARED_NAMES["domestic"]: [SHARED_ADDRESS],
    SHARED_NAMES["foreign"]: [SHARED_ADDRESS],
}
ZONE_AAAA = {
    "origin.lab.test": [ORIGIN_ADDRESS6],
    "ss.lab.test": [SERVER_ADDRESS6],
}
WHOAMI_NAME = "whoami.lab.test"       # TXT: which server answered and the address it saw
TYPE_NAMES = {1: "A", 28: "AAAA"}


def log(text):
    print(f"netlab: {text}", file=sys.stderr, flush=True)


def sh(*argv, check=True, quiet=False):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {result.stderr.strip() or result.returncode}")
    return result


# ---------------------------------------------------------------- namespaces


def pid_is_lab_owner(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"netlab.py" in f.read()
    except OSError:
        return False


def netns_pids(name):
    result = sh("ip", "netns", "pids", name, check=False)
    return [int(p) for p in result.stdout.split()] if result.returncode == 0 else []


def kill_netns_processes(name):
    pids = netns_pids(name)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 2
    while pids and time.monotonic() < deadline:
        time.sleep(0.05)
        pids = netns_pids(name)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def remove_netns(name):
    kill_netns_processes(name)
    sh("ip", "netns", "del", name, check=False)
    shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)


def clean_stale():
    """Removes the namespaces of labs whose owner is gone."""
    listed = sh("ip", "netns", "list", check=False).stdout.split("\n")
    names = {line.split()[0] for line in listed if line.strip()}
    try:
        names |= set(os.listdir("/etc/netns"))
    except OSError:
        pass
    for name in sorted(names):
        found = NETNS_RE.match(name)
        if found and not pid_is_lab_owner(int(found.group(1))):
            log(f"removing {name}, left by an earlier run")
            remove_netns(name)


def write_resolv_conf(ns):
    os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
    with open(f"/etc/netns/{ns}/resolv.conf", "w") as f:
        f.write(f"nameserver {SERVER_ADDRESS}\n")


def link_local_ready(ns):
    shown = sh("ip", "-n", ns, "-6", "addr", "show", "dev", "lab0", "scope", "link", check=False).stdout
    return "inet6 fe80:" in shown and "tentative" not in shown


def build_network(client, server):
    sh("ip", "netns", "add", client)
    sh("ip", "netns", "add", server)
    for ns in (client, server):
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        write_resolv_conf(ns)
    sh("ip", "-n", client, "link", "add", "lab0", "type", "veth", "peer", "name", "lab0", "netns", server)
    sh("ip", "-n", client, "addr", "add", f"{CLIENT_ADDRESS}/24", "dev", "lab0")
    sh("ip", "-n", client, "addr", "add", f"{CLIENT_ADDRESS6}/64", "dev", "lab0", "nodad")
    sh("ip", "-n", server, "addr", "add", f"{SERVER_ADDRESS}/24", "dev", "lab0")
    sh("ip", "-n", server, "addr", "add", f"{SERVER_ADDRESS6}/64", "dev", "lab0", "nodad")
    for address in (ORIGIN_ADDRESS, DOMESTIC_ADDRESS, SHARED_ADDRESS, PRIVATE_ADDRESS, OTHER_REPLY_ADDRESS):
        sh("ip", "-n", server, "addr", "add", f"{address}/32", "dev", "lo")
    for address in (ORIGIN_ADDRESS6, PRIVATE_ADDRESS6):
        sh("ip", "-n", server, "addr", "add", f"{address}/128", "dev", "lo", "nodad")
    for ns in (client, server):
        # No duplicate detection on a link of two: addresses are usable at once.
        sh("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.lab0.accept_dad=0")
        sh("ip", "-n", ns, "link", "set", "lab0", "up")
    # The link-local addresses come with the carrier, a moment after "up"; a test that compares
    # the routes before and after something must not see them arrive in between.
    for ns in (client, server):
        wait_until(lambda: link_local_ready(ns), 10, f"the IPv6 link-local address in {ns}")
    # The client reaches everything through the server namespace, which answers for its own
    # addresses and drops the rest (it forwards nothing: a new namespace starts with forwarding
    # off). The server reaches the client's addresses on the link only.
    sh("ip", "-n", client, "route", "add", "default", "via", SERVER_ADDRESS, "dev", "lab0")
    sh("ip", "-n", client, "-6", "route", "add", "default", "via", SERVER_ADDRESS6, "dev", "lab0")


# ---------------------------------------------------------------- certificates


def make_certificates(folder):
    """A test CA and a server certificate for the DoH names and the server address."""
    ca_key, ca_pem = f"{folder}/ca.key", f"{folder}/ca.pem"
    key, csr, pem = f"{folder}/server.key", f"{folder}/server.csr", f"{folder}/server.pem"
    ext = f"{folder}/server.ext"
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    sh("openssl", "req", "-x509", *curve, "-keyout", ca_key, "-out", ca_pem, "-days", "3",
       "-subj", "/CN=Pellix netlab test CA", "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    sh("openssl", "req", "-new", *curve, "-keyout", key, "-out", csr, "-subj", f"/CN={DOH_NAME}")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{DOH_NAME},DNS:{DOH_DOMESTIC_NAME},DNS:origin.lab.test,"
                f"IP:{SERVER_ADDRESS},IP:{SERVER_ADDRESS6}\n"
                "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    sh("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
       "-days", "3", "-extfile", ext, "-out", pem)
    return ca_pem, pem, key


# ---------------------------------------------------------------- DNS messages


def read_name(message, offset):
    labels, jumped, end = [], False, offset
    for _ in range(128):
        length = message[offset]
        if length & 0xC0 == 0xC0:
            if not jumped:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | message[offset + 1]
            jumped = True
            continue
        if length == 0:
            if not jumped:
                end = offset + 1
            return ".".join(labels), end
        labels.append(message[offset + 1:offset + 1 + length].decode("ascii", "replace"))
        offset += 1 + length
    raise ValueError("name loop")


def dns_answer(query, server_label, peer):
    """The response to one query message; None when it is not a query at all."""
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    name, end = read_name(query, 12)
    qtype, qclass = struct.unpack("!HH", query[end:end + 4])
    question = query[12:end + 4]
    lower = name.lower().rstrip(".")
    records = []
    if qtype == 1:
        records = [(1, socket.inet_pton(socket.AF_INET, a)) for a in ZONE_A.get(lower, [])]
    elif qtype == 28:
        records = [(28, socket.inet_pton(socket.AF_INET6, a)) for a in ZONE_AAAA.get(lower, [])]
    elif qtype == 16 and lower == WHOAMI_NAME:
        text = f"{server_label} {peer}".encode()
        records = [(16, bytes([len(text)]) + text)]
    known = lower in ZONE_A or lower in ZONE_AAAA or lower == WHOAMI_NAME
    rcode = 0 if known else 3
    header = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100) | rcode, 1, len(records), 0, 0)
    body = b"".join(struct.pack("!HHHIH", 0xC00C, rtype, 1, 60, len(data)) + data for rtype, data in records)
    return header + question + body, f"{name} {TYPE_NAMES.get(qtype, qtype)}"


def plain_peer(address):
    return address[7:] if address.startswith("::ffff:") else address


class QueryLog:
    def __init__(self, path):
        self.path, self.lock = path, threading.Lock()

    def write(self, line):
        with self.lock, open(self.path, "a") as f:
            f.write(line + "\n")


# ---------------------------------------------------------------- servers (server namespace)


class DualStackHTTPServer(ThreadingHTTPServer):
    address_family = socket.AF_INET6
    request_queue_size = 4096
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


class OriginHandler(BaseHTTPRequestHandler):
    """Answers "/" with the address it sees the client at, "/generate_204" with an empty 204, and
    DOWNLOAD_PATH with the benchmark's body. Logs "<peer> <path>" for each request (how a request
    came: direct from the client or from the server side)."""
    protocol_version = "HTTP/1.1"
    download = None
    request_log = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urlsplit(self.path).path
        self.request_log.write(f"{plain_peer(self.client_address[0])} {path}")
        if path == DOWNLOAD_PATH:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(DOWNLOAD_BYTES))
            self.end_headers()
            with open(self.download, "rb") as f:
                offset = 0
                while offset < DOWNLOAD_BYTES:
                    sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, DOWNLOAD_BYTES - offset)
                    if sent == 0:
                        break
                    offset += sent
            return
        if path == "/generate_204":  # the public connectivity check
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = (plain_peer(self.client_address[0]) + "\n").encode()
        self.send_response(200 if path == "/" else 404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_HEAD = do_GET


class DohServer(DualStackHTTPServer):
    """HTTPS: the TLS handshake runs in the connection's own thread, so a client that never
    finishes one holds up no other."""

    def __init__(self, address, handler, context):
        self.context = context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        request.settimeout(10)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(tls, client_address)


class DohHandler(BaseHTTPRequestHandler):
    """DNS over HTTPS (RFC 8484): GET with "dns" in the query, or POST of the message."""
    protocol_version = "HTTP/1.1"
    query_log = None

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if status == 200:
            self.send_header("Cache-Control", "max-age=60")
        self.end_headers()
        self.wfile.write(body)

    def answer(self, message):
        peer = plain_peer(self.client_address[0])
        try:
            answered = dns_answer(message, "doh", peer)
        except (ValueError, IndexError, struct.error):
            answered = None
        if answered is None:
            return self.reply(400, b"not a DNS query\n")
        self.query_log.write(f"{peer} {answered[1]}")
        self.reply(200, answered[0], "application/dns-message")

    def do_GET(self):
        parts = urlsplit(self.path)
        if parts.path != "/dns-query":
            return self.reply(404)
        value = parse_qs(parts.query).get("dns", [""])[0]
        try:
            message = base64.urlsafe_b64decode(value + "=" * (-len(value) % 4))
        except ValueError:
            return self.reply(400)
        self.answer(message)

    def do_POST(self):
        if urlsplit(self.path).path != "/dns-query":
            return self.reply(404)
        length = int(self.headers.get("Content-Length", "0") or 0)
        message = self.rfile.read(min(length, 65535))
        if self.headers.get("Content-Type", "") != "application/dns-message":
            return self.reply(415)
        self.answer(message)


class DnsUdpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        peer = plain_peer(self.client_address[0])
        try:
            answered = dns_answer(data, "dns", peer)
        except (ValueError, IndexError, struct.error):
            return
        if answered:
            self.server.query_log.write(f"{peer} {answered[1]} udp")
            sock.sendto(answered[0], self.client_address)


class DnsTcpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(10)
        peer = plain_peer(self.client_address[0])
        try:
            while True:
                head = conn.recv(2, socket.MSG_WAITALL)
                if len(head) < 2:
                    return
                (length,) = struct.unpack("!H", head)
                data = conn.recv(length, socket.MSG_WAITALL)
                answered = dns_answer(data, "dns", peer)
                if not answered:
                    return
                self.server.query_log.write(f"{peer} {answered[1]} tcp")
                conn.sendall(struct.pack("!H", len(answered[0])) + answered[0])
        except (OSError, ValueError, IndexError, struct.error):
            return


class WhoamiUdpHandler(socketserver.BaseRequestHandler):
    """Answers every datagram with the sender's address and the datagram itself."""

    def handle(self):
        data, sock = self.request
        sock.sendto(plain_peer(self.client_address[0]).encode() + b" " + data, self.client_address)


class OtherAddressUdpRelay:
    """Passes datagrams from clients at `listen` to `target`, each client on a socket of its own,
    and sends the target's replies back from `reply_from` (same port, another address)."""

    def __init__(self, listen, reply_from, target):
        self.inbound = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.inbound.bind(listen)
        self.reply = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.reply.bind(reply_from)
        self.target = target
        self.upstream = {}  # client address -> socket towards the target
        self.client_of = {}  # that socket -> client address

    def serve_forever(self):
        while True:
            ready, _, _ = select.select([self.inbound, *self.client_of], [], [])
            for sock in ready:
                data, peer = sock.recvfrom(65535)
                if sock is self.inbound:
                    upstream = self.upstream.get(peer)
                    if upstream is None:
                        upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        upstream.connect(self.target)
                        self.upstream[peer], self.client_of[upstream] = upstream, peer
                    upstream.send(data)
                else:
                    self.reply.sendto(data, self.client_of[sock])


class TcpRelayHandler(socketserver.BaseRequestHandler):
    """Joins a client's connection to one of its own towards the server's target."""

    def handle(self):
        try:
            upstream = socket.create_connection(self.server.target, timeout=10)
        except OSError:
            return
        upstream.settimeout(None)
        conns = (self.request, upstream)

        def pump(source, sink):
            try:
                while data := source.recv(65536):
                    sink.sendall(data)
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                for conn in conns:
                    try:
                        conn.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        other = threading.Thread(target=pump, args=(upstream, self.request), daemon=True)
        other.start()
        pump(self.request, upstream)
        other.join()
        upstream.close()


def serve_port_whoami(port):
    """Answers every datagram with "<address seen> <port seen> <datagram>", from one thread:
    fast enough for a flood of new flows, which a thread per datagram is not."""
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(("::", port))
    while True:
        data, peer = sock.recvfrom(65535)
        try:
            sock.sendto(f"{plain_peer(peer[0])} {peer[1]} ".encode() + data, peer)
        except OSError:
            pass


class MisbehavingHandler(socketserver.BaseRequestHandler):
    """A server that fails its clients one way: it answers garbage, closes at once, or accepts
    and never says a word (until the client gives up)."""

    def handle(self):
        conn, how = self.request, self.server.how
        if how == "garbage":
            try:
                conn.sendall(os.urandom(4096))
                conn.settimeout(10)
                while conn.recv(65536):
                    conn.sendall(os.urandom(1024))
            except OSError:
                pass
        elif how == "silent":
            conn.settimeout(120)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
        # "closes": returning closes the connection before a byte is read


class DualStackUDPServer(socketserver.ThreadingUDPServer):
    address_family = socket.AF_INET6
    daemon_threads = True
    max_packet_size = 65535  # the base class's 8192 would cut large datagrams short

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


class DualStackTCPServer(socketserver.ThreadingTCPServer):
    address_family = socket.AF_INET6
    request_queue_size = 128
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def serve(folder, with_doh=True):
    """Inside the server namespace: every Python server of the lab, until killed."""
    set_parent_death_signal()
    servers = []
    OriginHandler.download = f"{folder}/download.bin"
    OriginHandler.request_log = QueryLog(f"{folder}/origin.log")
    servers.append(DualStackHTTPServer(("::", ORIGIN_PORT), OriginHandler))

    if with_doh:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(f"{folder}/server.pem", f"{folder}/server.key")
        context.set_alpn_protocols(["http/1.1"])
        DohHandler.query_log = QueryLog(f"{folder}/doh.log")
        servers.append(DohServer(("::", DOH_PORT), DohHandler, context))

    dns_log = QueryLog(f"{folder}/dns.log")
    for server_class, handler in ((DualStackUDPServer, DnsUdpHandler), (DualStackTCPServer, DnsTcpHandler)):
        server = server_class(("::", DNS_PORT), handler)
        server.query_log = dns_log
        servers.append(server)
    servers.append(DualStackUDPServer(("::", UDP_WHOAMI_PORT), WhoamiUdpHandler))
    for how, port in MISBEHAVING_PORTS.items():
        server = DualStackTCPServer(("::", port), MisbehavingHandler)
        server.how = how
        servers.append(server)
    ss_target = ("127.0.0.1", dict(CIPHERS)[OTHER_REPLY_METHOD])
    servers.append(OtherAddressUdpRelay((SERVER_ADDRESS, OTHER_REPLY_PORT), (OTHER_REPLY_ADDRESS, OTHER_REPLY_PORT),
                                        ss_target))
    tcp_relay = socketserver.ThreadingTCPServer((SERVER_ADDRESS, OTHER_REPLY_PORT), TcpRelayHandler,
                                                bind_and_activate=False)
    tcp_relay.daemon_threads = True
    tcp_relay.allow_reuse_address = True
    tcp_relay.server_bind()
    tcp_relay.server_activate()
    tcp_relay.target = ss_target
    servers.append(tcp_relay)

    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=serve_port_whoami, args=(UDP_PORT_WHOAMI_PORT,), daemon=True).start()
    open(f"{folder}/servers.ready", "w").close()
    threading.Event().wait()  # until the lab kills this process


# ---------------------------------------------------------------- the lab's owner


def set_parent_death_signal():
    """Dies with the process that started it (prctl PR_SET_PDEATHSIG)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)


def open_files_limit():
    """The most files a process may open here (ss-server raises its own limit to it)."""
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def wait_until(test, seconds, what):
    deadline = time.monotonic() + seconds
    while not test():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not come up within {seconds} s")
        time.sleep(0.05)


def listening(ns, port, udp=False):
    out = sh("ip", "netns", "exec", ns, "ss", "-Hln" + ("u" if udp else "t"), f"sport = :{port}", check=False).stdout
    return bool(out.strip())


class Lab:
    def __init__(self, folder, doh_program=None):
        self.folder = os.path.abspath(folder)
        self.doh_program = doh_program
        tag = f"{PREFIX}-{os.getpid()}"
        self.client, self.server = f"{tag}-c", f"{tag}-s"
        # An empty namespace (loopback only) for a test that joins a network of its own to the lab.
        self.spare = f"{tag}-o"
        self.children = []

    def start_janitor(self):
        """A process in its own session that removes the lab once this one has gone."""
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(write_end)
            os.setsid()
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            devnull = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1):
                os.dup2(devnull, fd)
            try:
                os.read(read_end, 1)  # returns at our owner's end, however it came
            finally:
                for name in (self.client, self.server, self.spare):
                    remove_netns(name)
                os._exit(0)
        os.close(read_end)
        self.janitor = (pid, write_end)

    def spawn(self, ns, argv, log_name):
        out = open(f"{self.folder}/{log_name}", "ab")
        child = subprocess.Popen(["ip", "netns", "exec", ns, *argv], stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT, preexec_fn=set_parent_death_signal)
        self.children.append(child)
        return child

    def up(self):
        if os.geteuid() != 0:
            raise RuntimeError("the lab makes network namespaces: run it as root (CI does)")
        os.makedirs(self.folder, exist_ok=True)
        clean_stale()
        self.start_janitor()
        build_network(self.client, self.server)
        sh("ip", "netns", "add", self.spare)
        sh("ip", "-n", self.spare, "link", "set", "lo", "up")
        ca, _, _ = make_certificates(self.folder)
        with open(f"{self.folder}/download.bin", "wb") as f:
            f.truncate(DOWNLOAD_BYTES)
        serve = [sys.executable, os.path.abspath(__file__), "_serve", self.folder]
        if self.doh_program:
            # Our own DoH server (HTTP/2 and HTTP/1.1) in front of the lab's DNS.
            serve.append("--no-doh")
            self.spawn(self.server, [self.doh_program, "--cert", f"{self.folder}/server.pem", "--key",
                                     f"{self.folder}/server.key", "--listen", "0.0.0.0", "--port", str(DOH_PORT),
                                     "--upstream", f"{SERVER_ADDRESS}:{DNS_PORT}", "--log", f"{self.folder}/doh.log"],
                       "doh.out")
        self.spawn(self.server, serve, "servers.log")
        shadowsocks = []
        for method, port in CIPHERS:
            password = secrets.token_urlsafe(18)
            self.spawn(self.server, ["ss-server", "-s", "0.0.0.0", "-s", "::", "-p", str(port), "-k", password,
                                     "-m", method, "-u", "-t", "300", "-n", str(open_files_limit()), "-d", SERVER_ADDRESS],
                       f"ss-server-{method}.log")
            shadowsocks.append({"method": method, "address": SERVER_ADDRESS, "port": port, "password": password})
        wait_until(lambda: os.path.exists(f"{self.folder}/servers.ready"), 15, "the lab's servers")
        wait_until(lambda: listening(self.server, DOH_PORT), 15, "the DoH server")
        for _, port in [*CIPHERS, ("relay", OTHER_REPLY_PORT)]:
            wait_until(lambda: listening(self.server, port) and listening(self.server, port, udp=True), 15,
                       f"ss-server on port {port}")
        other_reply = dict(next(s for s in shadowsocks if s["method"] == OTHER_REPLY_METHOD),
                           port=OTHER_REPLY_PORT, reply_address=OTHER_REPLY_ADDRESS)
        description = {
            "dir": self.folder,
            "client_ns": self.client,
            "server_ns": self.server,
            "spare_ns": self.spare,
            "client_address": CLIENT_ADDRESS,
            "client_address6": CLIENT_ADDRESS6,
            "server_address": SERVER_ADDRESS,
            "server_address6": SERVER_ADDRESS6,
            "server_side_addresses": [SERVER_ADDRESS, SERVER_ADDRESS6, ORIGIN_ADDRESS, ORIGIN_ADDRESS6,
                                      DOMESTIC_ADDRESS, SHARED_ADDRESS, PRIVATE_ADDRESS, PRIVATE_ADDRESS6,
                                      OTHER_REPLY_ADDRESS],
            "origin": {"name": "origin.lab.test", "address": ORIGIN_ADDRESS, "address6": ORIGIN_ADDRESS6,
                       "port": ORIGIN_PORT, "download_path": DOWNLOAD_PATH, "download_bytes": DOWNLOAD_BYTES,
                       "log": f"{self.folder}/origin.log"},
            "domestic": {"name": "home.lab.cn", "address": DOMESTIC_ADDRESS, "port": ORIGIN_PORT},
            "shared": {"address": SHARED_ADDRESS, "port": ORIGIN_PORT, **SHARED_NAMES},
            "private": {"address": PRIVATE_ADDRESS, "address6": PRIVATE_ADDRESS6, "port": ORIGIN_PORT},
            "unrouted_address": UNROUTED_ADDRESS,
            "dns": {"address": SERVER_ADDRESS, "port": DNS_PORT, "log": f"{self.folder}/dns.log",
                    "whoami": WHOAMI_NAME},
            "doh": {"address": SERVER_ADDRESS, "port": DOH_PORT, "path": "/dns-query", "tls_name": DOH_NAME,
                    "http2": bool(self.doh_program),
                    "domestic_name": DOH_DOMESTIC_NAME, "log": f"{self.folder}/doh.log"},
            "ca_file": ca,
            "udp_whoami": {"address": ORIGIN_ADDRESS, "port": UDP_WHOAMI_PORT, "port_port": UDP_PORT_WHOAMI_PORT},
            "shadowsocks": shadowsocks,
            "shadowsocks_other_reply_address": other_reply,
            "misbehaving": {"address": SERVER_ADDRESS, **MISBEHAVING_PORTS},
        }
        path = f"{self.folder}/lab.json"
        with open(path + ".part", "w") as f:
            json.dump(description, f, indent=2)
        os.replace(path + ".part", path)
        return path

    def down(self):
        for child in self.children:
            if child.poll() is None:
                child.terminate()
        for child in self.children:
            try:
                child.wait(timeout=3)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        for name in (self.client, self.server, self.spare):
            remove_netns(name)
        if hasattr(self, "janitor"):
            pid, write_end = self.janitor
            os.close(write_end)
            os.waitpid(pid, 0)


STOPPED_BY = None  # the first stopping signal received


def stop_on_signals():
    """SIGTERM, SIGINT and SIGHUP raise KeyboardInterrupt once; later ones are let go (a Ctrl-C
    that a wrapper passes on as well arrives twice) while the clean-up runs."""
    def stop(signum, _frame):
        global STOPPED_BY
        if STOPPED_BY is None:
            STOPPED_BY = signum
            raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGHUP, stop)


def command_up(folder, doh_program):
    stop_on_signals()
    lab = Lab(folder, doh_program)
    try:
        path = lab.up()
        print(f"ready {path}", flush=True)
        while sys.stdin.buffer.read(65536):
            pass
    except KeyboardInterrupt:
        pass
    except RuntimeError as error:
        log(str(error))
        return 1
    finally:
        lab.down()
    return 0


def command_run(argv, doh_program):
    # CTest lists a suite's tests by running it with --gtest_list_tests: that needs no network.
    if argv and all(arg.startswith("--gtest_list_tests") or arg.startswith("--gtest_output") for arg in argv[1:]) \
            and any(arg.startswith("--gtest_list_tests") for arg in argv[1:]):
        os.execvp(argv[0], argv)
    stop_on_signals()
    folder = tempfile.mkdtemp(prefix="pxlab-")
    lab = Lab(folder, doh_program)
    status = 1
    child = None
    try:
        path = lab.up()
        env = dict(os.environ, NETLAB_JSON=path)
        child = subprocess.Popen(["ip", "netns", "exec", lab.client, *argv], env=env,
                                 preexec_fn=set_parent_death_signal)
        status = child.wait()
    except KeyboardInterrupt:
        # A Ctrl-C reached the command's process group as well: it gets a moment to end by itself
        # (a program stopping what it started) before the lab takes it down.
        stops = ([None] if STOPPED_BY == signal.SIGINT else []) + [child.terminate, child.kill] if child else []
        for stop in stops:
            if child.poll() is not None:
                break
            if stop:
                stop()
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
    except RuntimeError as error:
        log(str(error))
    finally:
        lab.down()
        if os.environ.get("NETLAB_KEEP") != "1":
            shutil.rmtree(folder, ignore_errors=True)
    return status if status >= 0 else 128 - status


def command_udp_ask(host, port, text):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        sock.settimeout(1)
        for _ in range(5):  # UDP may lose the first datagram while a path is being set up
            sock.sendto(text.encode(), (host, port))
            try:
                data, _ = sock.recvfrom(65535)
            except socket.timeout:
                continue
            print(data.decode())
            return 0
    log(f"no answer from {host}:{port}")
    return 1


def command_tcp_flood(host, port, count, hold_until_input):
    """Opens `count` connections to the origin at once, each completing one request and staying
    open until all have answered (or failed); prints {"completed", "failed", "failures"}. With
    hold_until_input the connections stay open until a line arrives on standard input."""
    import asyncio

    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    async def flood():
        completed, failures, writers = 0, [], []

        async def one():
            nonlocal completed
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 30)
                writers.append(writer)
                writer.write(b"GET / HTTP/1.1\r\nHost: origin\r\n\r\n")
                await writer.drain()
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
                if not head.startswith(b"HTTP/1.1 200"):
                    raise RuntimeError(head[:40])
                completed += 1
            except Exception as error:  # noqa: BLE001 - every failure counts the same here
                failures.append(repr(error))

        await asyncio.gather(*(one() for _ in range(count)))
        print(json.dumps({"completed": completed, "failed": len(failures), "failures": failures[:5]}), flush=True)
        if hold_until_input:
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        for writer in writers:
            writer.close()

    asyncio.run(flood())
    return 0


def command_udp_flood(host, port, count, relay=None):
    """From the client: a quiet flow (one socket) that has talked both ways asks every 200 ms
    while `count` new flows (one datagram each, from as many source ports) go to the same
    server, and for a second after. Prints {"quiet_sent", "quiet_answered", "quiet_ports" (the
    ports the server saw the quiet flow come from), "flood_sent", "flood_seconds"}. With
    `relay` (host, port), every datagram goes to that SOCKS5 UDP relay (RFC 1928 section 7)
    addressed to host:port (an IPv4 address)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    target = (host, port)
    head = b""
    if relay:
        family = socket.AF_INET6 if ":" in relay[0] else socket.AF_INET
        target = relay
        head = b"\0\0\0\x01" + socket.inet_aton(host) + struct.pack("!H", port)

    def unwrap(data):
        if not relay:
            return data
        return data[10:] if data[3:4] == b"\x01" else data[22:] if data[3:4] == b"\x04" else b""
    quiet = socket.socket(family, socket.SOCK_DGRAM)
    quiet.settimeout(1)
    own_port = None
    ports, sent, answered = [], 0, 0
    done = threading.Event()

    def ask(text):
        nonlocal sent, answered
        sent += 1
        quiet.sendto(head + text.encode(), target)
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            try:
                data = unwrap(quiet.recv(65535)).decode(errors="replace")
            except socket.timeout:
                return False
            parts = data.split(" ", 2)
            if len(parts) == 3 and parts[2] == text:
                answered += 1
                ports.append(int(parts[1]))
                return True
        return False

    # Two exchanges before the flood: the quiet flow has talked both ways.
    for i in range(10):
        if ask(f"warm {i}") and answered >= 2:
            break
    own_port = quiet.getsockname()[1]

    def quiet_loop():
        n = 0
        end = None
        while end is None or time.monotonic() < end:
            if end is None and done.is_set():
                end = time.monotonic() + 1
            started = time.monotonic()
            ask(f"quiet {n}")
            n += 1
            time.sleep(max(0.0, 0.2 - (time.monotonic() - started)))

    thread = threading.Thread(target=quiet_loop)
    thread.start()
    begun = time.monotonic()
    flood_sent, source_port = 0, 1024
    while flood_sent < count and source_port < 65536:
        with socket.socket(family, socket.SOCK_DGRAM) as sock:
            try:
                if source_port != own_port:
                    sock.bind(("", source_port))
                    sock.sendto(head + b"flood", target)
                    flood_sent += 1
            except OSError:
                pass  # a port in use (the core's own sockets among them)
        source_port += 1
    flood_seconds = time.monotonic() - begun
    done.set()
    thread.join()
    print(json.dumps({"quiet_sent": sent, "quiet_answered": answered, "quiet_ports": sorted(set(ports)),
                      "flood_sent": flood_sent, "flood_seconds": round(flood_seconds, 2)}), flush=True)
    return 0


def main(argv):
    doh_program = None
    if len(argv) >= 3 and argv[0] in ("up", "run") and argv[1] == "--doh":
        doh_program = argv[2] if os.access(argv[2], os.X_OK) else None
        if doh_program is None:
            log(f"no DoH program at {argv[2]}: the lab's own (HTTP/1.1) answers instead")
        argv = [argv[0], *argv[3:]]
    if len(argv) == 2 and argv[0] == "up":
        return command_up(argv[1], doh_program)
    if len(argv) >= 2 and argv[0] == "run":
        rest = argv[1:]
        if rest and rest[0] == "--":
            rest = rest[1:]
        return command_run(rest, doh_program) if rest else 2
    if len(argv) in (4, 5) and argv[0] == "tcp-flood" and argv[4:] in ([], ["--hold"]):
        return command_tcp_flood(argv[1], int(argv[2]), int(argv[3]), argv[4:] == ["--hold"])
    if argv == ["clean"]:
        clean_stale()
        return 0
    if len(argv) == 4 and argv[0] == "udp-flood":
        return command_udp_flood(argv[1], int(argv[2]), int(argv[3]))
    if len(argv) == 6 and argv[0] == "udp-flood" and argv[4] == "--socks5":
        relay_host, relay_port = argv[5].rsplit(":", 1)
        return command_udp_flood(argv[1], int(argv[2]), int(argv[3]), (relay_host, int(relay_port)))
    if len(argv) in (3, 4) and argv[0] == "udp-ask":
        return command_udp_ask(argv[1], int(argv[2]), argv[3] if len(argv) == 4 else "ping")
    if len(argv) in (2, 3) and argv[0] == "_serve":
        serve(argv[1], with_doh=argv[2:] != ["--no-doh"])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
