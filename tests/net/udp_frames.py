#!/usr/bin/python3
"""Sends UDP and UDP-Lite datagrams to a board's eTSEC over QEMU's datagram
back end: a good UDP datagram and a partly covered UDP-Lite one for port
5000, then a UDP length of 7, a UDP length past the packet, a UDP-Lite
sum of 0 and a UDP-Lite coverage of 5, which the board must count and
drop, then an end marker. The board's suite checks what it received.

Usage: udp_frames.py BOARD_PORT OWN_PORT. Both are ports of 127.0.0.1:
the board's back end listens on BOARD_PORT and sends to OWN_PORT. Every
loop is bounded; the run ends within seconds."""
import socket
import struct
import sys
import time

from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether

BOARD = "52:54:00:12:34:56"
PEER = "52:54:00:aa:bb:01"
SRC, DST = "10.0.3.2", "10.0.3.1"
MARKER = 0x88b6

board_port, own_port = int(sys.argv[1]), int(sys.argv[2])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", own_port))


def send(frame):
    data = bytes(frame)
    data += bytes(max(0, 60 - len(data)))
    sock.sendto(data, ("127.0.0.1", board_port))
    time.sleep(0.002)


def pattern(n):
    return bytes((i * 7 + 3) & 0xff for i in range(n))


def csum(data):
    if len(data) & 1:
        data += b"\0"
    s = sum((data[i] << 8) | data[i + 1] for i in range(0, len(data), 2))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return (~s) & 0xffff


def udplite(payload, coverage, check=None):
    """A UDP-Lite header and payload from port 6000 to 5000, summed over
    coverage bytes (0: all) unless check is given."""
    total = 8 + len(payload)
    hdr = struct.pack("!HHHH", 6000, 5000, coverage, 0)
    if check is None:
        pseudo = socket.inet_aton(SRC) + socket.inet_aton(DST) + struct.pack("!BBH", 0, 136, total)
        cover = coverage or total
        check = csum(pseudo + (hdr + payload)[:cover]) or 0xffff
    return struct.pack("!HHHH", 6000, 5000, coverage, check) + payload


def eth(ip):
    return Ether(dst=BOARD, src=PEER, type=0x0800) / ip


send(eth(IP(src=SRC, dst=DST) / UDP(sport=6000, dport=5000) / pattern(16)))
send(eth(IP(src=SRC, dst=DST, proto=136) / udplite(pattern(16), 12)))
# UDP length 7, then 100 on a 24-byte datagram (scapy's sum left as built).
for length in (7, 100):
    send(eth(IP(src=SRC, dst=DST) / UDP(sport=6000, dport=5000, len=length, chksum=0) / pattern(16)))
send(eth(IP(src=SRC, dst=DST, proto=136) / udplite(pattern(16), 0, check=0)))
send(eth(IP(src=SRC, dst=DST, proto=136) / udplite(pattern(16), 5, check=0x1234)))
time.sleep(0.05)
for _ in range(3):
    send(Ether(dst=BOARD, src=PEER, type=MARKER) / bytes(46))
    time.sleep(0.05)
print("udp_frames: sent", flush=True)
