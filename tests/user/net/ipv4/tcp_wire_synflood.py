#!/usr/bin/python3
"""The hostile peer of tcp_wire_synflood.c, scapy over a datagram back end
(ARP answered here for every address of 10.0.3.0/24 but the board's):

- 150 SYNs to the board's 10.0.3.1:7301 from 40 addresses and many
  ports, none answered: the board's listener (backlog 1) sends a SYN-ACK
  for each request its SYN table of 16 takes and drops the rest silently;
- bare ACKs completing 8 of those handshakes: 2 fill the accept queue,
  the 6 past it are counted and left pending; 4 more SYNs are then
  dropped though the SYN table has room, and a datagram "flooded" to the
  board's 10.0.3.1:7399 lets it empty the queue;
- the board's "go" (a UDP datagram to 10.0.3.2:7399), sent once its
  requests have timed out; then the same flood again from new ports, and
  after the second "go" a real connection: "ping" answered with "pong",
  then both FINs;
- after a third "go", the flood once more into a listener of backlog 128
  on 10.0.3.1:7302, which takes requests until a quarter of
  tcp_max_syn_backlog is left and drops the rest with a log line; a
  datagram "end" to the board's 10.0.3.1:7399 closes it.

Usage: tcp_wire_synflood.py BOARD_PORT OWN_PORT (ports of 127.0.0.1). Every
wait is bounded; what went wrong is printed as "tcp_wire_synflood: FAIL ..."."""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "net"))
from dgram_feed import Feed, tcp_data  # noqa: E402
from scapy.layers.inet import IP, TCP, UDP  # noqa: E402
from scapy.layers.l2 import ARP, Ether  # noqa: E402

BOARD_MAC, PEER_MAC = "52:54:00:12:34:56", "52:54:00:aa:bb:01"
BOARD, PEER = "10.0.3.1", "10.0.3.2"
DPORT = 7301
SYNS, COMPLETED, SYN_TABLE, ROUNDS = 150, 8, 16, 2

feed = Feed(sys.argv, pause=0.001)
failures = []
synacks = {}      # (address, port) -> the board's SYN-ACK sequence
go = False


def say(text):
    print("tcp_wire_synflood: " + text, flush=True)


def segment(src, sport, flags, seq, ack, data=b"", dport=DPORT):
    tcp = TCP(sport=sport, dport=dport, flags=flags, seq=seq & 0xffffffff, ack=ack & 0xffffffff,
              window=65535, options=[("MSS", 1460)] if flags == "S" else [])
    feed.send(Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=src, dst=BOARD) / tcp / data)


def receive(seconds):
    """The board's TCP segments for up to SECONDS; ARP answered, SYN-ACKs
    recorded, the board's "go" noted."""
    global go
    end = time.monotonic() + seconds
    feed.sock.settimeout(0.05 if seconds else 0)
    while True:
        try:
            frame = Ether(feed.sock.recv(65536))
        except (socket.timeout, BlockingIOError):
            if time.monotonic() >= end:
                return
            continue
        if ARP in frame and frame[ARP].op == 1 and frame[ARP].pdst != BOARD:
            feed.send(Ether(dst=frame.src, src=PEER_MAC) /
                      ARP(op=2, hwsrc=PEER_MAC, psrc=frame[ARP].pdst, hwdst=frame.src, pdst=frame[ARP].psrc))
        elif UDP in frame and frame[UDP].dport == 7399:
            go = True
        elif TCP in frame and frame[TCP].sport in (DPORT, DPORT + 1):
            t = frame[TCP]
            if t.flags & 0x12 == 0x12:
                synacks.setdefault((frame[IP].dst, t.dport), t.seq)
            yield frame[IP].dst, t
        if time.monotonic() >= end:
            return


def drain(seconds):
    for _ in receive(seconds):
        pass


def source(rnd, i):
    return "10.0.3.%d" % (10 + i % 40), 41000 + 1000 * rnd + i


for rnd in range(ROUNDS):
    # The flood: no SYN-ACK answered.
    synacks.clear()
    go = False
    for i in range(SYNS):
        src, sport = source(rnd, i)
        segment(src, sport, "S", 5000, 0)
        drain(0)
    drain(1.5)
    say("%d SYNs: %d SYN-ACKs" % (SYNS, len(synacks)))
    if not COMPLETED <= len(synacks) <= SYN_TABLE:
        failures.append("%d SYN-ACKs for a SYN table of %d" % (len(synacks), SYN_TABLE))
    # Bare ACKs completing some of the handshakes.
    for (src, sport), seq in list(synacks.items())[:COMPLETED]:
        segment(src, sport, "A", 5001, seq + 1)
        drain(0)
    # With the accept queue full and its requests young, a SYN is dropped
    # though the SYN table has room.
    before = len(synacks)
    for i in range(SYNS, SYNS + 4):
        src, sport = source(rnd, i)
        segment(src, sport, "S", 5000, 0)
    drain(0.5)
    if len(synacks) != before:
        failures.append("%d SYN-ACKs past a full accept queue" % (len(synacks) - before))
    # The board empties its accept queue only after this.
    feed.send(Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER, dst=BOARD) / UDP(sport=7399, dport=7399) /
              b"flooded")
    # The board's "go" once its requests have timed out.
    deadline = time.monotonic() + 40
    while not go and time.monotonic() < deadline:
        drain(0.5)
    if not go:
        failures.append("no go from the board")
        break

# The real connection.
if go:
    sport, seq = 40200, 9000
    segment(PEER, sport, "S", seq, 0)
    rcv = None
    for src, t in receive(10):
        if src == PEER and t.dport == sport and t.flags & 0x12 == 0x12:
            rcv = t.seq + 1
            break
    if rcv is None:
        failures.append("no SYN-ACK for the real connection")
    else:
        seq += 1
        segment(PEER, sport, "A", seq, rcv)
        segment(PEER, sport, "PA", seq, rcv, b"ping")
        seq += 4
        got = b""
        for src, t in receive(10):
            if src == PEER and t.dport == sport and tcp_data(t) and t.seq == rcv:
                got += tcp_data(t)
                rcv += len(tcp_data(t))
                segment(PEER, sport, "A", seq, rcv)
                if len(got) >= 4:
                    break
        if got != b"pong":
            failures.append("the real connection read %r" % got)
        segment(PEER, sport, "FA", seq, rcv)
        seq += 1
        fin = False
        for src, t in receive(10):
            if src == PEER and t.dport == sport and t.flags & 0x01:
                segment(PEER, sport, "A", seq, t.seq + len(tcp_data(t)) + 1)
                fin = True
                break
        if not fin:
            failures.append("no FIN from the board")
# The flood into the board's listener of backlog 128 on the next port.
if go:
    go = False
    deadline = time.monotonic() + 20
    while not go and time.monotonic() < deadline:
        drain(0.5)
    synacks.clear()
    for i in range(SYNS):
        src, sport = source(2, i)
        segment(src, sport, "S", 5000, 0, dport=DPORT + 1)
        drain(0)
    drain(1.5)
    say("%d SYNs to a backlog of 128: %d SYN-ACKs" % (SYNS, len(synacks)))
    feed.send(Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER, dst=BOARD) / UDP(sport=7399, dport=7399) / b"end")
for f in failures:
    say("FAIL " + f)
say("done")
