#!/usr/bin/python3
"""Sends TCP segments to a board's eTSEC over QEMU's datagram back end, to
ports no socket listens on: a SYN to 8181 (answered with a reset of
sequence 0 acknowledging seq + 1), a SYN+FIN (acknowledging seq + 2), a
SYN whose MSS option overruns its header, a SYN to and one from port 179
and a segment with RST (none answered), a SYN to 8282 that the board's
diverter claims, then segments the board must count or drop: data offset
4, a data offset past the packet, bad sums at 76 and 77 bytes. An end
marker follows. tshark reads the board's answers from the capture.

Usage: tcp_frames.py BOARD_PORT OWN_PORT (ports of 127.0.0.1). Every loop
is bounded; the run ends within seconds."""
import socket
import struct
import sys
import time

from dgram_feed import Feed
from scapy.layers.inet import IP, TCP
from scapy.layers.l2 import Ether

BOARD = "52:54:00:12:34:56"
PEER = "52:54:00:aa:bb:01"
SRC, DST = "10.0.3.2", "10.0.3.1"
MARKER = 0x88b6

send = Feed(sys.argv, pause=0.01).send


def csum(data):
    if len(data) & 1:
        data += b"\0"
    s = sum((data[i] << 8) | data[i + 1] for i in range(0, len(data), 2))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return (~s) & 0xffff


def raw_tcp(sport, dport, seq, flags, doff, options=b"", data=b"", bad_sum=False):
    """A TCP header and payload built by hand, summed (or wrongly)."""
    hdr = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, doff << 4, flags, 5840, 0, 0) + options
    seg = hdr + data
    pseudo = socket.inet_aton(SRC) + socket.inet_aton(DST) + struct.pack("!BBH", 0, 6, len(seg))
    check = csum(pseudo + seg)
    if bad_sum:
        check ^= 0x0101
    return seg[:16] + struct.pack("!H", check) + seg[18:]


def to_board(payload):
    return Ether(dst=BOARD, src=PEER) / IP(src=SRC, dst=DST, proto=6) / payload


send(to_board(TCP(sport=40000, dport=8181, seq=1000, flags="S")))
send(to_board(TCP(sport=40001, dport=8181, seq=2000, flags="SF")))
send(to_board(raw_tcp(40002, 8181, 3000, 0x02, 6, options=bytes([2, 8, 5, 0xb4]))))
send(to_board(TCP(sport=40003, dport=179, seq=4000, flags="S")))
send(to_board(TCP(sport=179, dport=8181, seq=5000, flags="S")))
send(to_board(TCP(sport=40004, dport=8181, seq=6000, flags="R")))
send(to_board(TCP(sport=40005, dport=8282, seq=7000, flags="S")))
send(to_board(raw_tcp(40006, 8181, 8000, 0x02, 4)))
send(to_board(raw_tcp(40007, 8181, 9000, 0x02, 15, data=bytes(8))))
send(to_board(raw_tcp(40008, 8181, 10000, 0x02, 5, data=bytes(56), bad_sum=True)))
send(to_board(raw_tcp(40009, 8181, 11000, 0x02, 5, data=bytes(57), bad_sum=True)))
time.sleep(0.05)
for _ in range(3):
    send(Ether(dst=BOARD, src=PEER, type=MARKER) / bytes(46))
    time.sleep(0.05)
print("tcp_frames: sent", flush=True)
