#!/usr/bin/python3
"""TCP between the product board and the host through QEMU's user network,
whose own TCP/IP stack is the board's peer: 16 MB of seeded random bytes
go from a host client through the forward on 127.0.0.1 to the board's nc,
come back from nc and from the board's httpd, and the board's wget fetches
and posts them through the guestfwd to a server of this script on
127.0.0.1 (reached as 10.0.2.100:8000). Each copy is checked by its
sha256 on the other side. Afterwards tshark reads the capture of the
board's port: every SYN the board sends carries MSS, the combined
SACK-permitted and timestamp word and window scale in that order (20
bytes), every SYN-ACK carries MSS and only the options the peer's SYN
offered, and the board's data segments carry timestamps exactly on the
connections that agreed them. Last, as a new user of `make run` would,
root's password is set with passwd at the console and a telnet client
logs in through the forward to the board's telnetd, whose session netstat
-tn then shows ESTABLISHED at the console.

Usage: tcp_wire_host.py WORKDIR RUNNER RUNNER-ARGS... (the session, the
forward and the capture are added). Bounded by the runner's time-out; every
host socket has its own."""
import hashlib
import http.server
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request
import warnings

work, runner, args = sys.argv[1], sys.argv[2], sys.argv[3:]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
SIZE = 16 << 20
# No zero bytes: busybox wget posts its file as a C string.
blob = random.Random(70).randbytes(SIZE).translate(bytes([255]) + bytes(range(1, 256)))
digest = hashlib.sha256(blob).hexdigest()
pcap = os.path.join(work, "tcp_wire_host.pcap")
# The forwards to the board's ports 23 and 80, once the runner printed them.
telnet_port = web_port = None
SOCKET_TIMEOUT = 120


def board_connect():
    """A connection through the forward to the board's port 80. The user
    network accepts at once and closes when the board refuses, so a
    refusal shows as an early end: retried a bounded number of times."""
    s = socket.create_connection(("127.0.0.1", web_port), timeout=SOCKET_TIMEOUT)
    return s


def upload():
    """Sends the bytes to the board's nc and closes the sending side."""
    for attempt in range(5):
        s = board_connect()
        try:
            s.sendall(blob)
            s.shutdown(socket.SHUT_WR)
            # nc ends when it read the end; the user network then closes.
            while s.recv(65536):
                pass
            return "sent %d" % SIZE
        except OSError as e:
            last = e
            time.sleep(0.5)
        finally:
            s.close()
    return "upload failed: %s" % last


def download():
    """Reads SIZE bytes from the board's nc; their digest."""
    for attempt in range(5):
        s = board_connect()
        h, got = hashlib.sha256(), 0
        try:
            while got < SIZE:
                chunk = s.recv(min(1 << 20, SIZE - got))
                if not chunk:
                    break
                h.update(chunk)
                got += len(chunk)
        except OSError:
            pass
        finally:
            s.close()
        if got:
            return h.hexdigest() if got == SIZE else "short: %d bytes" % got
        time.sleep(0.5)
    return "download failed"


def httpd_get():
    """Fetches /blob from the board's httpd; its digest."""
    with urllib.request.urlopen("http://127.0.0.1:%d/blob" % web_port, timeout=SOCKET_TIMEOUT) as r:
        return hashlib.sha256(r.read()).hexdigest()


PASSWORD = "wire-70-login"  # the test's own, set on the board by passwd
telnet = {}


def telnet_login():
    """Logs in as root through the forward to the board's telnetd and keeps
    the session open."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import telnetlib
    t = telnetlib.Telnet("127.0.0.1", telnet_port, timeout=SOCKET_TIMEOUT)
    t.read_until(b"login: ", SOCKET_TIMEOUT)
    t.write(b"root\n")
    t.read_until(b"Password: ", SOCKET_TIMEOUT)
    t.write(PASSWORD.encode() + b"\n")
    t.write(b"echo logged-$((40 + 2))\n")
    said = t.read_until(b"logged-42", SOCKET_TIMEOUT)
    telnet["session"] = t
    return "logged in" if said.endswith(b"logged-42") else "no shell: %r" % said[-200:]


def telnet_logout():
    """Ends the session; the board closes the connection."""
    t = telnet.pop("session", None)
    if not t:
        return "no session"
    t.write(b"exit\n")
    t.read_all()
    t.close()
    return "closed"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    actions = {"/go/upload": upload, "/go/download": download, "/go/httpd": httpd_get,
               "/go/telnet-login": telnet_login, "/go/telnet-logout": telnet_logout}

    def reply(self, body, kind="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/blob":
            self.reply(blob, "application/octet-stream")
        elif self.path in self.actions:
            self.reply((self.actions[self.path]() + "\n").encode())
        else:
            self.send_error(404)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        h, left = hashlib.sha256(), n
        while left:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        self.reply(("%s %d\n" % (h.hexdigest(), n - left)).encode())

    def log_message(self, *_):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.timeout = SOCKET_TIMEOUT
threading.Thread(target=server.serve_forever, daemon=True).start()
url = "http://10.0.2.100:8000"

session = os.path.join(work, "tcp_wire_host.session")
with open(session, "w") as f:
    f.write("""== quiet
$ dmesg -n 1
== nc_receives
$ (nc -l -p 80 < /dev/null > /tmp/blob & sleep 1; wget -q -O - {url}/go/upload; wait)
sent {size}
$ sha256sum /tmp/blob
{digest}  /tmp/blob
== nc_sends
$ (nc -l -p 80 < /tmp/blob > /dev/null & sleep 1; wget -q -O - {url}/go/download; wait)
{digest}
== httpd_sends
$ mkdir /tmp/www && mv /tmp/blob /tmp/www/blob && httpd -p 80 -h /tmp/www && sleep 1 && wget -q -O - {url}/go/httpd
{digest}
$ killall httpd
== wget_receives
$ wget -q -O - {url}/blob | sha256sum
{digest}  -
== wget_sends
$ wget -q -O - --post-file /tmp/www/blob {url}/up
{digest} {size}
== telnet_login
$ passwd
< New password:
$ {password}
< Retype password:
$ {password}
Changing password for root
New password: 
Retype password: 
passwd: password for root changed by root
$ wget -q -O - {url}/go/telnet-login
logged in
$ netstat -tn | grep ':23 ' | awk '{{ print $4, $6 }}'
10.0.2.15:23 ESTABLISHED
$ wget -q -O - {url}/go/telnet-logout
closed
""".format(url=url, size=SIZE, digest=digest, password=PASSWORD))

board = subprocess.Popen([sys.executable, runner] + args +
                         ["--guestfwd-each", "10.0.2.100:8000-%d" % server.server_address[1],
                          "--session", session, "--filter-dump", pcap],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
said = []
for line in board.stdout:
    said.append(line)
    m = re.match(r"^telnet 127\.0\.0\.1:(\d+), web 127\.0\.0\.1:(\d+)$", line.strip())
    if m:
        telnet_port, web_port = int(m.group(1)), int(m.group(2))
        break
said += board.stdout.readlines()
status = board.wait()
server.shutdown()
sys.stdout.write("".join(said))
problems = []
if status:
    problems.append("the board's run failed")


BOARD = "10.0.2.15"


def option_kinds(opts):
    """The option kinds in a header's options (hex)."""
    kinds, i = set(), 0
    while i < len(opts):
        kind = int(opts[i:i + 2], 16)
        if kind in (0, 1):
            i += 2
            continue
        kinds.add(kind)
        i += 2 * int(opts[i + 2:i + 4], 16)
    return kinds


if not problems:
    # One pass over the capture (the payload is not dissected).
    out = subprocess.run(["tshark", "-n", "-r", pcap, "--disable-protocol", "http", "-Y", "tcp",
                          "-T", "fields", "-E", "separator=|", "-e", "ip.src", "-e", "tcp.srcport",
                          "-e", "tcp.dstport", "-e", "tcp.flags.syn", "-e", "tcp.flags.ack",
                          "-e", "tcp.options", "-e", "tcp.len", "-e", "tcp.options.timestamp.tsval",
                          "-e", "_ws.expert.message"],
                         capture_output=True, text=True, timeout=300, check=True).stdout
    frames = [line.split("|") for line in out.splitlines() if line]
    # Per connection (the board's port, the peer's), what the peer's SYN or
    # SYN-ACK offered.
    offered = {}
    for src, sport, dport, syn, ack, opts, _, _, _ in frames:
        if syn == "1" and src != BOARD:
            offered[(dport, sport)] = option_kinds(opts.replace(":", ""))
    ours = {"syn": 0, "synack": 0}
    stamped, moved = {}, 0
    for src, sport, dport, syn, ack, opts, length, tsval, expert in frames:
        if src != BOARD:
            continue
        opts = opts.replace(":", "")
        peer = offered.get((sport, dport))
        if syn == "1" and ack == "0":
            # MSS, SACK-permitted inside the timestamp word, window scale.
            ours["syn"] += 1
            if not re.fullmatch(r"0204....0402080a.{16}010303(0[0-9a-e])", opts):
                problems.append("board SYN %s->%s options %s" % (sport, dport, opts))
        elif syn == "1":
            ours["synack"] += 1
            if peer is None:
                problems.append("board SYN-ACK %s->%s without a SYN" % (sport, dport))
                continue
            want = "0204...."
            if 8 in peer:
                want += ("0402080a" if 4 in peer else "0101080a") + ".{16}"
            elif 4 in peer:
                want += "01010402"
            if 3 in peer:
                want += "010303(0[0-9a-e])"
            if not re.fullmatch(want, opts):
                problems.append("board SYN-ACK %s->%s options %s for a SYN offering %s" % (
                    sport, dport, opts, sorted(peer)))
        elif int(length):
            moved += int(length)
            stamped.setdefault((sport, dport), set()).add(bool(tsval))
        if "retransmission" in expert:
            problems.append("board retransmitted on a lossless path: %s->%s %s" % (
                sport, dport, expert))
    if ours["syn"] < 5 or ours["synack"] < 3:
        problems.append("capture: %(syn)d SYNs and %(synack)d SYN-ACKs of the board" % ours)
    # Timestamps on the board's data exactly where the peer offered them.
    for conn, seen in stamped.items():
        peer = offered.get(conn, set())
        if seen != {8 in peer}:
            problems.append("board data %s->%s timestamps %s, peer offered %s" % (
                conn[0], conn[1], sorted(seen), sorted(peer)))
    if moved < 3 * SIZE:
        problems.append("capture: the board sent %d bytes of data, expected at least %d" % (
            moved, 3 * SIZE))
for p in problems:
    print("tcp_wire_host: " + p)
print("tcp_wire_host: %s" % ("FAILED" if problems else "passed"))
sys.exit(1 if problems else 0)
