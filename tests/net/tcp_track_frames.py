#!/usr/bin/python3
"""Sends TCP segments through a router board's eTSEC over QEMU's datagram
back end: a client 10.0.3.2 talks to a server 10.0.5.2 that the board
reaches through the gateway 10.0.3.3 on the same link, so both directions
are forwarded and tracked. Connections by client port: 41000 a handshake
and then four segments outside the windows (one per reason), 41001 window
scale options of 15, 41002 a bare ACK with no connection (picked up),
41003 an RST before the server's acknowledgement, 41004 a SYN-ACK to a
SYN the tracker ignored, 41005 three retransmitted ACKs, 41006 SYN+FIN,
41007 a header longer than its segment. An end marker
follows. The board then turns loose pick-up off and asks for more with a
frame of the marker's type: 41008 a bare ACK with no connection (not
picked up), and the end marker again. The board's suite and tshark check
the rest.

Usage: tcp_track_frames.py BOARD_PORT OWN_PORT (ports of 127.0.0.1).
Every loop is bounded; the run ends within seconds."""
import sys
import time

from dgram_feed import Feed
from scapy.layers.inet import IP, TCP
from scapy.layers.l2 import Ether

BOARD = "52:54:00:12:34:56"
CLIENT_MAC, GW_MAC = "52:54:00:aa:bb:01", "52:54:00:aa:bb:02"
CLIENT, SERVER = "10.0.3.2", "10.0.5.2"
MARKER = 0x88b6

feed = Feed(sys.argv, pause=0.01)
send = feed.send


def c2s(port, seq, ack, flags, window=1000, options=None, data=b""):
    tcp = TCP(sport=port, dport=80, seq=seq, ack=ack, flags=flags, window=window,
              options=options or [])
    send(Ether(dst=BOARD, src=CLIENT_MAC) / IP(src=CLIENT, dst=SERVER) / tcp / data)


def s2c(port, seq, ack, flags, window=2000, options=None, data=b""):
    tcp = TCP(sport=80, dport=port, seq=seq, ack=ack, flags=flags, window=window,
              options=options or [])
    send(Ether(dst=BOARD, src=GW_MAC) / IP(src=SERVER, dst=CLIENT) / tcp / data)


def handshake(port, cscale=2, sscale=3):
    c2s(port, 100, 0, "S", options=[("WScale", cscale), ("SAckOK", b"")])
    s2c(port, 500, 101, "SA", options=[("WScale", sscale), ("SAckOK", b"")])
    c2s(port, 101, 501, "A")


# 41000: the server's window of 2000 ends at 2101.
handshake(41000)
c2s(41000, 2102, 501, "A", data=b"x")          # SEQ over the upper bound
c2s(41000, (101 - 16100) % (1 << 32), 501, "A", data=b"x" * 10)  # SEQ under the lower bound
c2s(41000, 101, 600, "A")                      # ACK over the upper bound
c2s(41000, 101, (501 - 70000) % (1 << 32), "A")  # ACK under the lower bound
# 41001: both ends offer 15, stored as 14.
handshake(41001, 15, 15)
# 41002: picked up from its middle.
c2s(41002, 7000, 9000, "A", window=500)
# 41003: 10 bytes acknowledged, then an RST from before that.
handshake(41003)
c2s(41003, 101, 501, "A", data=b"0123456789")
s2c(41003, 501, 111, "A")
c2s(41003, 105, 0, "R", window=0)
# 41004: the client restarted; its SYN is ignored, the answer kills.
handshake(41004)
c2s(41004, 90000, 0, "S")
s2c(41004, 70000, 90001, "SA")
# 41005: the same ACK four times.
handshake(41005)
for _ in range(3):
    c2s(41005, 101, 501, "A")
# 41006: flags outside the valid ones; 41007: a header longer than the
# segment. Both pass untracked.
c2s(41006, 100, 0, "SF")
send(Ether(dst=BOARD, src=CLIENT_MAC) / IP(src=CLIENT, dst=SERVER, proto=6)
     / (bytes(TCP(sport=41007, dport=80, seq=100, flags="S"))[:12] + bytes([0xf0, 0x02])
        + bytes(TCP(sport=41007, dport=80, seq=100, flags="S"))[14:] + bytes(8)))


def end_marker(round_):
    time.sleep(0.05)
    for _ in range(3):
        send(Ether(dst=BOARD, src=CLIENT_MAC, type=MARKER) / bytes([round_] + [0] * 45))
        time.sleep(0.05)


end_marker(0)
for frame in feed.frames(30):
    if frame[12:15] == MARKER.to_bytes(2, "big") + b"\x01":
        break
else:
    sys.exit("tcp_track_frames: the board asked for nothing more")
# 41008: the same bare ACK as 41002's, with loose pick-up off.
c2s(41008, 7000, 9000, "A", window=500)
end_marker(1)
print("tcp_track_frames: sent", flush=True)
