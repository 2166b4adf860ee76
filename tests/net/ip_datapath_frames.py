#!/usr/bin/python3
"""Sends IPv4 frames to a board's eTSEC over QEMU's datagram back end: a
datagram of 3000 bytes in fragments of 1000 sent last first with one
duplicate, a small datagram with Ethernet padding, then bad headers, bad
fragments and bad options, each of which the board must count and drop,
then an end marker. The board's suite checks what it received.

Usage: ip_datapath_frames.py BOARD_PORT OWN_PORT. Both are ports of
127.0.0.1: the board's back end listens on BOARD_PORT and sends to
OWN_PORT. Every loop is bounded; the run ends within seconds."""
import sys
import time

from dgram_feed import Feed
from scapy.layers.inet import IP, fragment
from scapy.layers.l2 import Ether

BOARD = "52:54:00:12:34:56"
PEER = "52:54:00:aa:bb:01"
SRC, DST = "10.0.3.2", "10.0.3.1"
PROTO = 253
MARKER = 0x88b6

send = Feed(sys.argv).send


def eth(payload):
    return Ether(dst=BOARD, src=PEER, type=0x0800) / payload


def pattern(n, start=0):
    return bytes(((i + start) * 7 + 3) & 0xff for i in range(n))


def raw(ip):
    """The header bytes of a packet scapy built, checksum and all."""
    return bytearray(bytes(ip))


def with_checksum(b):
    ihl = (b[0] & 15) * 4
    b[10:12] = b"\0\0"
    s = sum((b[i] << 8) | b[i + 1] for i in range(0, ihl, 2))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    b[10:12] = ((~s) & 0xffff).to_bytes(2, "big")
    return bytes(b)


# The datagram of 3000 bytes: last fragment first, the middle one twice.
big = IP(src=SRC, dst=DST, proto=PROTO, id=0x777) / pattern(3000)
frags = fragment(big, fragsize=1000)
for f in list(reversed(frags)) + [frags[1]]:
    send(eth(f))
# A small datagram: the frame pads it to 60 bytes, the total length does not.
send(eth(IP(src=SRC, dst=DST, proto=PROTO, id=0x778) / pattern(10)))

good = raw(IP(src=SRC, dst=DST, proto=PROTO, id=0x779) / pattern(40))
# Bad headers: length field 4, version 6, checksum, total beyond the frame,
# total below the header.
for edit in (lambda b: b.__setitem__(0, 0x44), lambda b: b.__setitem__(0, 0x65),
             None, lambda b: b.__setitem__(slice(2, 4), (200).to_bytes(2, "big")),
             lambda b: b.__setitem__(slice(2, 4), (19).to_bytes(2, "big"))):
    b = bytearray(good)
    if edit is None:
        b[10] ^= 0xff
        send(Ether(dst=BOARD, src=PEER, type=0x0800) / bytes(b))
        continue
    edit(b)
    send(Ether(dst=BOARD, src=PEER, type=0x0800) / with_checksum(b))
# Bad fragments: an empty one, then a last fragment that disagrees with
# the last one already queued.
send(eth(IP(src=SRC, dst=DST, proto=PROTO, id=0x780, flags="MF", frag=1)))
send(eth(IP(src=SRC, dst=DST, proto=PROTO, id=0x781, frag=4) / pattern(16)))
send(eth(IP(src=SRC, dst=DST, proto=PROTO, id=0x781, frag=4) / pattern(24)))
# Bad options: a length below 2, a pointer below 4, a second source
# route, CIPSO.
for opts in (b"\x07\x01\x00\x00", b"\x07\x07\x03\x00\x00\x00\x00\x00",
             b"\x83\x03\x04\x83\x03\x04\x00\x00", b"\x86\x06\x00\x00\x00\x01\x00\x00"):
    b = bytearray(good)
    b = b[:20] + bytearray(opts) + b[20:]
    b[0] = 0x45 + len(opts) // 4
    b[2:4] = len(b).to_bytes(2, "big")
    send(Ether(dst=BOARD, src=PEER, type=0x0800) / with_checksum(b))
time.sleep(0.05)
for _ in range(3):
    send(Ether(dst=BOARD, src=PEER, type=MARKER) / bytes(46))
    time.sleep(0.05)
print("ip_datapath_frames: sent", flush=True)
