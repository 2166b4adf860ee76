#!/usr/bin/python3
"""The hostile peer of tcp_wire_bad.c: a TCP connection to the board's
10.0.3.1:7300 made by hand with scapy over a datagram back end (ARP
answered here), then segments the board must not take:

- a reset far outside the receive window: ignored, the next "ping" is
  answered;
- a segment whose ACK covers data the board never sent, carrying data:
  dropped whole, so the "ping" sent after it at the same sequence is the
  one the board reads;
- SACK blocks beyond what the board sent, while its "bulk" reply is in
  flight: discarded (the board counts TCPSACKDiscard);
- the window shrunk to zero under that reply: the board's
  retransmission timer finds it ("unexpectedly shrunk window ...
  (repaired)" on its console) and the transfer completes once the window
  opens again.

Usage: tcp_wire_bad.py BOARD_PORT OWN_PORT (ports of 127.0.0.1). Every wait
is bounded; what went wrong is printed as "tcp_wire_bad: FAIL ..."."""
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
SPORT, DPORT = 40100, 7300

feed = Feed(sys.argv, pause=0.002)
feed.sock.settimeout(0.2)
failures = []


def say(text):
    print("tcp_wire_bad: " + text, flush=True)


def segment(flags, seq, ack, data=b"", window=65535, options=None):
    tcp = TCP(sport=SPORT, dport=DPORT, flags=flags, seq=seq & 0xffffffff, ack=ack & 0xffffffff,
              window=window, options=options or [])
    feed.send(Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER, dst=BOARD) / tcp / data)


def receive(seconds):
    """The board's TCP segments to us for up to SECONDS, ARP answered."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            frame = Ether(feed.sock.recv(65536))
        except socket.timeout:
            continue
        if ARP in frame and frame[ARP].op == 1 and frame[ARP].pdst == PEER:
            feed.send(Ether(dst=frame.src, src=PEER_MAC) /
                      ARP(op=2, hwsrc=PEER_MAC, psrc=PEER, hwdst=frame.src, pdst=frame[ARP].psrc))
        elif TCP in frame and frame[TCP].dport == SPORT:
            yield frame[TCP]


class Conn:
    def __init__(self):
        self.seq = 1000       # ours, next to send
        self.rcv = None       # the board's, next expected

    def open(self):
        segment("S", self.seq, 0, options=[("MSS", 1460), ("SAckOK", b"")])
        for t in receive(10):
            if t.flags & 0x12 == 0x12:
                self.seq += 1
                self.rcv = t.seq + 1
                segment("A", self.seq, self.rcv)
                return True
        return False

    def send(self, data, **kw):
        segment("PA", self.seq, kw.pop("ack", self.rcv), data, **kw)

    def expect(self, data, seconds=10):
        """Waits for DATA from the board, in order, ACKing it."""
        got = b""
        for t in receive(seconds):
            payload = tcp_data(t)
            if payload and t.seq == self.rcv:
                got += payload
                self.rcv += len(payload)
                segment("A", self.seq, self.rcv)
                if len(got) >= len(data):
                    break
        return got == data


c = Conn()
if not c.open():
    say("FAIL no SYN-ACK")
    sys.exit(1)
time.sleep(0.3)

# A reset a million bytes past the window: ignored.
segment("R", c.seq + 1000000, 0)
c.send(b"ping")
c.seq += 4
if not c.expect(b"pong"):
    failures.append("no pong after the out-of-window reset")

# Data riding on an ACK of 100000 bytes never sent: dropped whole, so the
# board reads the "ping" that follows at the same sequence.
c.send(b"bad!", ack=c.rcv + 100000)
time.sleep(0.2)
c.send(b"ping")
c.seq += 4
if not c.expect(b"pong"):
    failures.append("no pong after the ACK of unsent data")

# The bulk reply: its first segment ACKed with window 0, then again with
# a SACK block far past what the board sent (discarded while more is in
# flight); silence until the board's retransmission timer has found the
# shrunk window, then the window opens and the rest comes.
c.send(b"bulk")
c.seq += 4
first = next((t for t in receive(10) if tcp_data(t) and t.seq == c.rcv), None)
if first is None:
    failures.append("no bulk data")
else:
    c.rcv += len(tcp_data(first))
    segment("A", c.seq, c.rcv, window=0)
    segment("A", c.seq, c.rcv, window=0, options=[("SAck", ((c.rcv + 1000000) & 0xffffffff,
                                                            (c.rcv + 1001000) & 0xffffffff))])
    for _ in receive(4):
        pass
    got = len(tcp_data(first))
    segment("A", c.seq, c.rcv, window=65535)
    deadline = time.monotonic() + 60
    while got < 65536 and time.monotonic() < deadline:
        for t in receive(1):
            payload = tcp_data(t)
            if payload and t.seq == c.rcv:
                c.rcv += len(payload)
                got += len(payload)
            segment("A", c.seq, c.rcv, window=65535)
    if got != 65536:
        failures.append("bulk reply stopped at %d bytes" % got)

# The end: our FIN, the board's FIN answered.
segment("FA", c.seq, c.rcv)
c.seq += 1
for t in receive(5):
    if t.flags & 0x01:
        segment("A", c.seq, t.seq + len(tcp_data(t)) + 1)
        break
for f in failures:
    say("FAIL " + f)
say("done")
