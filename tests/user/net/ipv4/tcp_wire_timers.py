#!/usr/bin/python3
"""The silent peer of tcp_wire_timers.c, scapy over a datagram back end
at 10.0.3.2 (ARP answered): it accepts the board's connection to port 7401
by hand and then answers nothing, noting the keepalive probes (no data, one
before the next byte the board would send) and the reset that ends them;
it never answers the SYNs to port 7402 and notes when they come. It checks
the probes 1 s apart from 1 s of idleness on, three of them, and the SYNs
at 0, 3 and 9 s, each within half a second, and prints what it saw.

With --soak it then takes the board's connection to port 7403 with its
window shut, answers each zero-window probe with the window still shut
and checks that their spacing doubles up to 120 s (each within a tenth,
three at 120 s), then opens the window after nearly ten minutes, takes the
4096 bytes and closes.

Usage: tcp_wire_timers.py [--soak] BOARD_PORT OWN_PORT (ports of
127.0.0.1); it ends 40 s after its start at most, 11 minutes with
--soak."""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "net"))
from dgram_feed import Feed, tcp_data  # noqa: E402
from scapy.layers.inet import IP, TCP  # noqa: E402
from scapy.layers.l2 import ARP, Ether  # noqa: E402

BOARD_MAC, PEER_MAC = "52:54:00:12:34:56", "52:54:00:aa:bb:01"
BOARD, PEER = "10.0.3.1", "10.0.3.2"

soak = "--soak" in sys.argv
feed = Feed([a for a in sys.argv if a != "--soak"], pause=0.002)
feed.sock.settimeout(0.1)
failures = []
start = time.monotonic()


def say(text):
    print("tcp_wire_timers: " + text, flush=True)


def frames(until):
    while time.monotonic() < until:
        try:
            frame = Ether(feed.sock.recv(65536))
        except socket.timeout:
            continue
        if ARP in frame and frame[ARP].op == 1 and frame[ARP].pdst == PEER:
            feed.send(Ether(dst=frame.src, src=PEER_MAC) /
                      ARP(op=2, hwsrc=PEER_MAC, psrc=PEER, hwdst=frame.src, pdst=frame[ARP].psrc))
        elif TCP in frame:
            yield time.monotonic(), frame[TCP]


def near(got, want, name):
    if len(got) != len(want) or any(abs(g - w) > 0.5 for g, w in zip(got, want)):
        failures.append("%s at %s s, expected %s s" % (name, " ".join("%.2f" % g for g in got),
                                                        " ".join("%.0f" % w for w in want)))


# Keepalive: the handshake answered, then silence.
probes, reset, last = [], None, None
for at, t in frames(start + 12):
    if t.dport == 7401 and t.flags & 0x12 == 0x02:
        feed.send(Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER, dst=BOARD) /
                  TCP(sport=7401, dport=t.sport, flags="SA", seq=5000, ack=t.seq + 1, window=65535))
    elif t.dport == 7401 and t.flags & 0x04:
        reset = at
        break
    elif t.dport == 7401 and last is None:
        last = at  # the handshake's ACK: the peer's last word came before it
    elif t.dport == 7401 and not tcp_data(t):
        probes.append(at)
if last is None or reset is None:
    failures.append("keepalive: no handshake ACK or no reset")
else:
    near([p - last for p in probes], [1, 2, 3], "keepalive probes")
    say("keepalive: probes at %s s, reset at %.2f s" % (
        " ".join("%.2f" % (p - last) for p in probes), reset - last))

# The unanswered connect.
syns = []
for at, t in frames(time.monotonic() + 25):
    if t.dport == 7402 and t.flags & 0x02:
        syns.append(at)
        break
# The rest of them, up to 12 s after the first (the board's next
# connection comes at 21 s).
for at, t in frames(syns[0] + 12 if syns else 0):
    if t.dport == 7402 and t.flags & 0x02:
        syns.append(at)
if syns:
    near([s - syns[0] for s in syns], [0, 3, 9], "SYNs")
    say("connect: SYNs at %s s" % " ".join("%.2f" % (s - syns[0]) for s in syns))
else:
    failures.append("no SYN to 7402")
if soak:
    # The shut window: every probe answered, the window kept at 0.
    probes, end, conn, got = [], time.monotonic() + 580, None, 0
    for at, t in frames(end):
        if t.dport != 7403:
            continue
        if t.flags & 0x12 == 0x02:
            conn = t.sport
            feed.send(Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER, dst=BOARD) /
                      TCP(sport=7403, dport=conn, flags="SA", seq=9000, ack=t.seq + 1, window=0))
            ack = t.seq + 1
        elif conn is not None:
            if tcp_data(t) or t.seq != ack:
                probes.append(at)
            feed.send(Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER, dst=BOARD) /
                      TCP(sport=7403, dport=conn, flags="A", seq=9001, ack=ack, window=0))
    gaps = [b - a for a, b in zip(probes, probes[1:])]
    say("zero window: probe gaps %s s" % " ".join("%.1f" % g for g in gaps))
    ok = len(gaps) >= 8 and all(g2 >= g1 * 1.8 or g2 >= 108 for g1, g2 in zip(gaps, gaps[1:]))
    if not ok or sum(1 for g in gaps if 108 <= g <= 132) < 3 or max(gaps, default=0) > 132:
        failures.append("zero-window probes did not back off to 120 s")
    # The window opens: the data comes, then the board's FIN.
    feed.send(Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER, dst=BOARD) /
              TCP(sport=7403, dport=conn or 0, flags="A", seq=9001, ack=ack, window=65535))
    for at, t in frames(time.monotonic() + 30):
        if t.dport != 7403:
            continue
        n = len(tcp_data(t))
        if n and t.seq == ack:
            ack += n
            got += n
        if t.flags & 0x01 and t.seq + n == ack:
            ack += 1
            feed.send(Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER, dst=BOARD) /
                      TCP(sport=7403, dport=conn, flags="FA", seq=9001, ack=ack, window=65535))
            break
        feed.send(Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER, dst=BOARD) /
                  TCP(sport=7403, dport=conn, flags="A", seq=9001, ack=ack, window=65535))
    if got != 4096:
        failures.append("zero window: %d bytes after the window opened" % got)
for f in failures:
    say("FAIL " + f)
say("done")
