#!/usr/bin/python3
"""Sends ICMP messages and packets that draw ICMP errors to a board's eTSEC
over QEMU's datagram back end: an echo request with 100 bytes of data, one
to the broadcast address, a timestamp request, eight packets of an unknown
protocol at once and two more after a pause (the rate limit lets six and
then one through), then messages the board must count or ignore without an
answer: type 19, an error quoting a header of length 4, a destination
unreachable with code 16, a redirect with code 4. Last a UDP datagram to
a port nobody listens on, from a second address so that the rate limit's
count for the first is not drawn on. An end marker follows. tshark reads
the board's answers from the capture.

Usage: icmp_frames.py BOARD_PORT OWN_PORT. Both are ports of 127.0.0.1: the
board's back end listens on BOARD_PORT and sends to OWN_PORT. Every loop is
bounded; the run ends within seconds."""
import socket
import sys
import time

from scapy.layers.inet import ICMP, IP, UDP
from scapy.layers.l2 import Ether

BOARD = "52:54:00:12:34:56"
PEER = "52:54:00:aa:bb:01"
SRC, DST = "10.0.3.2", "10.0.3.1"
MARKER = 0x88b6

board_port, own_port = int(sys.argv[1]), int(sys.argv[2])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", own_port))


def send(frame, pause=0.005):
    data = bytes(frame)
    data += bytes(max(0, 60 - len(data)))
    sock.sendto(data, ("127.0.0.1", board_port))
    time.sleep(pause)


def to_board(payload, dst=DST, mac=BOARD):
    return Ether(dst=mac, src=PEER) / IP(src=SRC, dst=dst) / payload


def pattern(n):
    return bytes((i * 7 + 3) & 0xff for i in range(n))


def quoted(ihl=5, proto=253):
    """The first 28 bytes of a packet the board sent to the peer."""
    b = bytearray(bytes(IP(src=DST, dst=SRC, proto=proto) / pattern(8)))
    b[0] = 0x40 | ihl
    return bytes(b)


send(to_board(ICMP(type=8, id=0x101, seq=1) / pattern(100)))
send(to_board(ICMP(type=8, id=0x102, seq=1) / pattern(16), dst="255.255.255.255", mac="ff:ff:ff:ff:ff:ff"))
send(to_board(ICMP(type=13, id=0x103, seq=1, ts_ori=12345678, ts_rx=0, ts_tx=0)))
# The unknown protocol: the first of the burst long enough to be cut.
send(Ether(dst=BOARD, src=PEER) / IP(src=SRC, dst=DST, proto=253) / pattern(1400), 0)
for _ in range(7):
    send(Ether(dst=BOARD, src=PEER) / IP(src=SRC, dst=DST, proto=253) / pattern(8), 0)
time.sleep(1.5)
for _ in range(2):
    send(Ether(dst=BOARD, src=PEER) / IP(src=SRC, dst=DST, proto=253) / pattern(8), 0)
time.sleep(0.05)
send(to_board(ICMP(type=19, code=0) / pattern(8)))
send(to_board(ICMP(type=3, code=3) / quoted(ihl=4)))
send(to_board(ICMP(type=3, code=16) / quoted()))
send(to_board(ICMP(type=5, code=4, gw="10.0.3.9") / quoted()))
send(Ether(dst=BOARD, src=PEER) / IP(src="10.0.3.3", dst=DST) / UDP(sport=6000, dport=5999) / pattern(8))
time.sleep(0.05)
for _ in range(3):
    send(Ether(dst=BOARD, src=PEER, type=MARKER) / bytes(46), 0.05)
print("icmp_frames: sent", flush=True)
