#!/usr/bin/python3
"""Sends hostile frames to a board's eTSEC over QEMU's datagram back end:
frames of 1-17 and 18-59 bytes, frames longer than the receive buffer, a
burst of 1000, VLAN and 802.2 frames whose lengths lie, then an end marker.
Each frame carries its class in the byte after the Ethernet header (or the
last byte of a runt) so the board's suite can count what it received.

Usage: hostile_frames.py BOARD_PORT OWN_PORT. Both are ports of 127.0.0.1:
the board's back end listens on BOARD_PORT and sends to OWN_PORT. Every
loop is bounded; the run ends within seconds."""
import socket
import sys
import time

from scapy.layers.l2 import LLC, SNAP, Dot1Q, Dot3, Ether

BOARD = "52:54:00:12:34:56"
PEER = "52:54:00:aa:bb:01"
BROADCAST = "ff:ff:ff:ff:ff:ff"
EXPERIMENTAL = 0x88b5
MARKER = 0x88b6

board_port, own_port = int(sys.argv[1]), int(sys.argv[2])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", own_port))
sent = {}


def send(cls, frame, count=True):
    data = bytes(frame)
    sock.sendto(data, ("127.0.0.1", board_port))
    if count:
        sent[cls] = sent.get(cls, 0) + 1


def pace(i, every=16):
    # A datagram socket holds a few hundred frames: let the board drain it.
    if i % every == every - 1:
        time.sleep(0.005)


def tagged(cls, size, etype=EXPERIMENTAL, dst=BOARD):
    """A frame of size bytes (without CRC) whose first payload byte is cls."""
    head = bytes(Ether(dst=dst, src=PEER, type=etype))
    body = bytes([cls]) + bytes((i & 0xff) for i in range(max(0, size - len(head) - 1)))
    return (head + body)[:size]


# 1: runts of 1-17 bytes, too short for a header and its CRC.
for n in range(1, 18):
    send(1, tagged(1, 18)[:n - 1] + bytes([1]) if n > 1 else bytes([1]))
    pace(n)
# 2: 18-59 bytes: a header, little or no payload, shorter than the minimum.
for n in range(18, 60):
    send(2, tagged(2, n))
    pace(n)
# 3: longer than the 1536-byte receive buffer.
for n in (1537, 1600, 2048, 4000, 9000):
    send(3, tagged(3, n))
    time.sleep(0.005)
# 4: a burst of 1000 good 60-byte frames.
for i in range(1000):
    send(4, tagged(4, 60))
    pace(i)
# 5: VLAN frames whose inner 802.3 length claims more than they carry.
for i, claimed in enumerate((46, 500, 1500, 1536, 0xffff)):
    frame = Ether(dst=BOARD, src=PEER) / Dot1Q(vlan=5, type=claimed) / bytes([5]) / bytes(60)
    send(5, frame)
# 6: 802.2 frames whose length field lies, longer and shorter than the frame.
for i, claimed in enumerate((1, 3, 40, 1000, 1500)):
    frame = Dot3(dst=BOARD, src=PEER, len=claimed) / LLC(dsap=0xaa, ssap=0xaa, ctrl=3) / \
        SNAP(OUI=0, code=EXPERIMENTAL) / bytes([6]) / bytes(60)
    send(6, frame)
time.sleep(0.05)
# The end: a few markers, so one lost datagram does not hang the board.
for _ in range(3):
    send(0, tagged(0, 60, MARKER), count=False)
    time.sleep(0.05)
print("hostile_frames: sent " + ", ".join("%d:%d" % kv for kv in sorted(sent.items())), flush=True)
