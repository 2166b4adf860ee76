#!/usr/bin/python3
"""Address translation on a NAT board between a LAN board and a WAN side,
each board the product image under the board runner with a session this
script writes.

Mode "wan": the NAT board's port 0 is on QEMU's restricted user network,
its port 1 on a datagram link to the LAN board (10.0.3.0/24). An SNAT rule
loaded by xrule sends the LAN out as 10.0.2.15: the LAN board pings
10.0.2.2 and fetches 8 MB from a server of this script on 127.0.0.1
(reached as 10.0.2.100:8000 through a guestfwd), checked by sha256; two
LAN sockets on one source port (two addresses) leave with different ports.
A DNAT rule sends the forward of the NAT board's port 80 to the LAN
board's httpd, from which a host client fetches the 8 MB back.

Mode "tftp": the NAT board routes between the LAN board's link
(10.0.2.0/24) and a WAN board's (10.0.3.0/24), translating the LAN to
10.0.3.1. The LAN board's busybox tftp fetches a file from the WAN board's
nat_tftpd, which answers from a new port; the NAT board lists the
expectation the read request made before the server answers, and counts
the data connection as one made from it.

tshark reads the captures of the boards' first ports with checksum
validation on: no LAN address on the WAN side, the translated flows on
both sides.

Usage: nat_boards.py MODE WORKDIR RUNNER DTB_NAT DTB_LAN [DTB_WAN] -- RUNNER-ARGS...
Bounded by the runner's time-out; every host socket has its own."""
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

split = sys.argv.index("--")
mode, work, runner = sys.argv[1:4]
dtbs, common = sys.argv[4:split], sys.argv[split + 1:]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
SOCKET_TIMEOUT = 120
SIZE = 8 << 20
blob = random.Random(73).randbytes(SIZE)
digest = hashlib.sha256(blob).hexdigest()
web_port = None
URL = "http://10.0.2.100:8000"
# The file nat_tftpd serves: `seq 1 TFTP_COUNT`.
TFTP_COUNT = 40000


def free_ports(n):
    """n distinct ports of 127.0.0.1 nobody holds now (held together while
    chosen, so none repeats)."""
    held = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(n)]
    for s in held:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in held]
    for s in held:
        s.close()
    return ports


def dnat_get():
    """Fetches /blob through the NAT board's forward of port 80; its digest."""
    s = socket.create_connection(("127.0.0.1", web_port), timeout=SOCKET_TIMEOUT)
    try:
        s.sendall(b"GET /blob HTTP/1.0\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    if not re.match(rb"HTTP/1\.[01] 200 ", head):
        return "answer: %r" % head[:80]
    return hashlib.sha256(body).hexdigest() if len(body) == SIZE else "short: %d bytes" % len(body)


class Handler(http.server.BaseHTTPRequestHandler):
    """/blob, and /go/dnat: the host client's fetch through the DNAT rule."""
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        body = {"/blob": lambda: blob, "/go/dnat": lambda: (dnat_get() + "\n").encode()}.get(self.path)
        if not body:
            self.send_error(404)
            return
        data = body()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *_):
        pass


# Board A of a NAT run waits for B's rules by pinging until B forwards,
# which B switches on only after loading them; A tells B it is done.
WAN_NAT = """# The NAT board: WAN on eth0 (the user network), LAN on eth1.
== rules
$ dmesg -n 1
$ ifconfig eth1 10.0.3.1 netmask 255.255.255.0 up && xrule append POSTROUTING -s 10.0.3.0/24 -o eth0 -j SNAT --to 10.0.2.15 && xrule append PREROUTING -i eth0 -p tcp --dport 80 -j DNAT --to 10.0.3.15 && xrule list | grep -c NAT
2
$ (nc -u -l -p 6000 < /dev/null > /tmp/done 2>/dev/null &); echo 1 > /proc/sys/net/ipv4/ip_forward
$ for i in $(seq 170); do [ -s /tmp/done ] && break; sleep 1; done; cat /tmp/done
done from the LAN board
== connections
$ grep -c 'src=10.0.3.15 dst=10.0.2.100 sport=[0-9]* dport=8000 src=10.0.2.100 dst=10.0.2.15 ' /proc/net/nf_conntrack
2
$ grep -c 'src=10.0.2.2 dst=10.0.2.15 sport=[0-9]* dport=80 src=10.0.3.15 dst=10.0.2.2 sport=80 ' /proc/net/nf_conntrack
1
"""
WAN_LAN = """# The LAN board behind the NAT board.
== ping_through
$ dmesg -n 1
$ for i in $(seq 90); do ping -c 1 -W 1 10.0.2.2 > /dev/null 2>&1 && break; done; ping -c 3 10.0.2.2 | grep transmitted
3 packets transmitted, 3 packets received, 0% packet loss
== wget_through_snat
$ mkdir -p /tmp/www && wget -q -O /tmp/www/blob {url}/blob && sha256sum /tmp/www/blob
{digest}  /tmp/www/blob
== one_source_port
$ ifconfig eth0:1 10.0.3.16 netmask 255.255.255.0 up && for a in 10.0.3.15 10.0.3.16; do echo "from $a" | nc -u -w 1 -s $a -p 5000 10.0.2.2 5001; done; echo sent
sent
== httpd_through_dnat
$ httpd -p 80 -h /tmp/www && wget -q -O - {url}/go/dnat
{digest}
== done
$ killall httpd; echo "done from the LAN board" | nc -u -w 1 10.0.3.1 6000; echo sent
sent
"""
TFTP_LAN = """# The LAN board: a file by TFTP from the WAN board, through the NAT board.
== fetch
$ dmesg -n 1
$ for i in $(seq 90); do ping -c 1 -W 1 10.0.3.15 > /dev/null 2>&1 && break; done; cd /tmp && tftp -g -r seq -l got 10.0.3.15 && seq 1 {count} > want && cmp want got && echo same
same
$ echo "done from the LAN board" | nc -u -w 1 10.0.2.1 6000; echo sent
sent
"""
TFTP_NAT = """# The NAT board: LAN on eth0, WAN on eth1 (translated to 10.0.3.1). A
# watcher started before forwarding lists the expectation the LAN's read
# request makes and tells the WAN board to answer at once: the client
# gives up once its retries are spent, which on a loaded host can come
# before the session's own steps have followed. It keeps telling, once a
# second until the LAN board is done: the first request can pass before
# the WAN board's server listens, and a "go" sent then is lost.
== rules
$ dmesg -n 1
$ ifconfig eth1 10.0.3.1 netmask 255.255.255.0 up && xrule append POSTROUTING -o eth1 -j SNAT --to 10.0.3.1 && xrule list | grep -c SNAT
1
$ (nc -u -l -p 6000 < /dev/null > /tmp/done 2>/dev/null &); ( (for i in $(seq 1200); do grep -q . /proc/net/nf_conntrack_expect && break; usleep 50000; done; awk '{{ $1 = $1 >= 290 && $1 <= 300 ? "LIVE" : $1; sub(/dport=[0-9]+/, "dport=PORT"); print }}' /proc/net/nf_conntrack_expect > /tmp/expect; echo go | nc -u -w 1 10.0.3.15 69; echo told > /tmp/told; for k in $(seq 90); do [ -s /tmp/done ] && break; echo go | nc -u -w 1 10.0.3.15 69; done) > /dev/null 2>&1 &); echo 1 > /proc/sys/net/ipv4/ip_forward
== expectation
$ for i in $(seq 900); do [ -s /tmp/told ] && break; usleep 100000; done; cat /tmp/expect /tmp/told
LIVE l3proto = 2 proto=17 src=10.0.3.15 dst=10.0.3.1 sport=0 dport=PORT
told
$ for i in $(seq 170); do [ -s /tmp/done ] && break; sleep 1; done; cat /tmp/done
done from the LAN board
== related
$ awk 'NR > 1 && $14 != "00000000" {{ n++ }} END {{ print n ? "made from the expectation" : "none" }}' /proc/net/stat/nf_conntrack
made from the expectation
$ grep -c 'udp      17 [0-9]* src=10.0.3.15 dst=10.0.3.1 sport=[0-9]* dport=[0-9]* src=10.0.2.15 dst=10.0.3.15 ' /proc/net/nf_conntrack
1
"""
TFTP_WAN = """# The WAN board: nat_tftpd answers once the NAT board says go.
== serve
$ dmesg -n 1
$ nat_tftpd {count}
nat_tftpd: ready
nat_tftpd: read request from 10.0.3.1
nat_tftpd: sent {blocks} blocks
"""

server = None
if mode == "wan":
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.timeout = SOCKET_TIMEOUT
    threading.Thread(target=server.serve_forever, daemon=True).start()
    link = tuple(free_ports(2))
    boards = [("nat", WAN_NAT, ["--net", "user", "--net", "dgram:%d:%d" % link,
                                "--guestfwd-each", "10.0.2.100:8000-%d" % server.server_address[1]], 0x56),
              ("lan", WAN_LAN, ["--net", "dgram:%d:%d" % link[::-1]], 0x58)]
elif mode == "tftp":
    ports = free_ports(4)
    l1, l2 = tuple(ports[:2]), tuple(ports[2:])
    size = sum(len("%d\n" % i) for i in range(1, TFTP_COUNT + 1))
    boards = [("nat", TFTP_NAT, ["--net", "dgram:%d:%d" % l1[::-1], "--net", "dgram:%d:%d" % l2], 0x57),
              ("lan", TFTP_LAN, ["--net", "dgram:%d:%d" % l1], 0x56),
              ("wan", TFTP_WAN.replace("{blocks}", str(size // 512 + 1)), ["--net", "dgram:%d:%d" % l2[::-1]], 0x58)]
else:
    raise SystemExit("nat_boards: mode wan or tftp")

procs = []
for (name, text, nets, mac), dtb in zip(boards, dtbs):
    session = os.path.join(work, name + ".session")
    with open(session, "w") as f:
        f.write(text.replace("{url}", URL).replace("{digest}", digest).replace("{count}", str(TFTP_COUNT))
                .replace("{{", "{").replace("}}", "}"))
    cmd = [sys.executable, runner, "--dtb", dtb, "--log", os.path.join(work, name + ".log"),
           "--mac", "52:54:00:12:34:%02x" % mac, "--session", session,
           "--filter-dump", os.path.join(work, name + ".pcap")] + nets + common
    procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))

said = {}
if mode == "wan":
    # The NAT board's runner names its forwards first.
    said["nat"] = []
    for line in procs[0].stdout:
        said["nat"].append(line)
        m = re.match(r"^telnet 127\.0\.0\.1:(\d+), web 127\.0\.0\.1:(\d+)$", line.strip())
        if m:
            web_port = int(m.group(2))
            break
status = 0
for (name, _, _, _), proc in zip(boards, procs):
    said.setdefault(name, [])
    said[name] += proc.stdout.readlines()
    status |= proc.wait()
if server:
    server.shutdown()
for name, _, _, _ in boards:
    for line in said[name]:
        print("%s: %s" % (name, line.rstrip("\n")))
problems = ["the boards' runs failed"] if status else []


def frames(board, flt, *fields):
    """The fields of the frames of a board's capture that match flt, with
    checksum validation on; frames with a bad sum are reported."""
    pcap = os.path.join(work, board + ".pcap")
    args = ["tshark", "-n", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
            "-o", "tcp.check_checksum:TRUE", "--disable-protocol", "http", "-T", "fields",
            "-E", "separator=|"]
    bad = subprocess.run(args + ["-Y", "ip.checksum.status == 0 || udp.checksum.status == 0 || "
                                 "tcp.checksum.status == 0 || icmp.checksum.status == 0",
                                 "-e", "frame.number"],
                         capture_output=True, text=True, timeout=300, check=True).stdout.split()
    if bad:
        problems.append("%s: %d frames with a bad checksum" % (board, len(bad)))
    out = subprocess.run(args + ["-Y", flt] + [a for f in fields for a in ("-e", f)],
                         capture_output=True, text=True, timeout=300, check=True).stdout
    return [line.split("|") for line in out.splitlines() if line]


def want(board, flt, check, what):
    got = frames(board, flt, "frame.number")
    if not check(len(got)):
        problems.append("%s: %d frames of %s (%s)" % (board, len(got), what, flt))


if not problems and mode == "wan":
    # The WAN side never sees the LAN's addresses.
    want("nat", "ip.addr == 10.0.3.0/24", lambda n: n == 0, "LAN addresses on the WAN")
    want("nat", "icmp.type == 0 && ip.dst == 10.0.2.15", lambda n: n >= 3, "translated echo replies")
    want("lan", "icmp.type == 0 && ip.src == 10.0.2.2 && ip.dst == 10.0.3.15", lambda n: n >= 3,
         "echo replies back on the LAN")
    # The fetch: the LAN's connection leaves as 10.0.2.15 with its port.
    lan = {r[0] for r in frames("lan", "tcp.flags.syn == 1 && tcp.flags.ack == 0 && tcp.dstport == 8000",
                                "tcp.srcport")}
    wan = {r[0] for r in frames("nat", "tcp.flags.syn == 1 && tcp.flags.ack == 0 && tcp.dstport == 8000 "
                                "&& ip.src == 10.0.2.15", "tcp.srcport")}
    if len(lan) != 2 or lan != wan:
        problems.append("fetch connections: LAN source ports %s, WAN %s" % (sorted(lan), sorted(wan)))
    want("nat", "tcp.srcport == 8000 && ip.dst == 10.0.2.15", lambda n: n >= 1000, "fetched segments")
    # Two LAN sockets on port 5000: one keeps it, the other gets another of
    # the same class (1024 and up).
    ports = [int(r[0]) for r in frames("nat", "udp.dstport == 5001 && ip.src == 10.0.2.15", "udp.srcport")]
    if len(ports) != 2 or ports[0] != 5000 or not 1024 <= ports[1] <= 65535 or ports[1] == 5000:
        problems.append("one source port: WAN source ports %s" % ports)
    # The forward's connections to port 80 reach the LAN board's httpd.
    want("nat", "tcp.srcport == 80 && ip.src == 10.0.2.15 && tcp.len > 0", lambda n: n >= 1000,
         "httpd segments leaving the NAT board")
    want("lan", "tcp.dstport == 80 && ip.dst == 10.0.3.15 && ip.src == 10.0.2.2", lambda n: n >= 100,
         "segments to the LAN board's httpd")
if not problems and mode == "tftp":
    want("wan", "ip.addr == 10.0.2.0/24", lambda n: n == 0, "LAN addresses on the WAN")
    # Requests that came before the server listened come back inside ICMP
    # errors: count the requests themselves.
    req = frames("wan", "tftp.opcode == 1 && !icmp", "ip.src", "udp.srcport")
    data = frames("wan", "udp.srcport != 69 && udp.length > 500 && ip.src == 10.0.3.15", "udp.srcport",
                  "ip.dst", "udp.dstport")
    if not req or {r[0] for r in req} != {"10.0.3.1"} or not data:
        problems.append("WAN side: requests %s, %d data blocks" % (req, len(data)))
    else:
        if {(r[1], r[2]) for r in data} != {("10.0.3.1", req[0][1])}:
            problems.append("WAN side: data to %s, the request from 10.0.3.1:%s" % (
                sorted({(r[1], r[2]) for r in data}), req[0][1]))
        lan_req = frames("lan", "udp.dstport == 69 && !icmp", "udp.srcport")
        lan_data = frames("lan", "ip.src == 10.0.3.15 && udp.srcport == %s" % data[0][0], "ip.dst",
                          "udp.dstport")
        if not lan_req or {(r[0], r[1]) for r in lan_data} != {("10.0.2.15", lan_req[0][0])}:
            problems.append("LAN side: request from %s, data to %s" % (
                lan_req[:1], sorted({tuple(r) for r in lan_data})))
for p in problems:
    print("nat_boards: %s" % p)
print("nat_boards: %s" % ("FAIL" if problems else "passed"))
sys.exit(1 if problems else 0)
