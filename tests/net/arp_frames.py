#!/usr/bin/python3
"""Sends ARP requests to a board's eTSEC over QEMU's datagram back end, in
phases the board's suite switches on marker frames (type 0x88b6, the
phase in the first payload byte): with arp_ignore 0 a duplicate-address
probe, requests for 127.0.0.1 and 224.0.0.1 and one for the address of
the board's other device; with arp_ignore 1 the same request and one for
the port's own address; with arp_ignore 8 one more; with proxy_arp and
medium_id 0 requests for an address routed through the other device and
one on the port's own subnet. tshark reads the answers from the capture.

Usage: arp_frames.py BOARD_PORT OWN_PORT (ports of 127.0.0.1). Every loop
is bounded; the run ends within seconds."""
import sys
import time

from dgram_feed import Feed
from scapy.layers.l2 import ARP, Ether

BOARD = "52:54:00:12:34:56"
PEER = "52:54:00:aa:bb:02"
BCAST = "ff:ff:ff:ff:ff:ff"
MARKER = 0x88b6

send = Feed(sys.argv, pause=0.01).send


def request(psrc, pdst, dst=BCAST):
    send(Ether(dst=dst, src=PEER) / ARP(op=1, hwsrc=PEER, psrc=psrc, pdst=pdst))


def phase(n):
    send(Ether(dst=BOARD, src=PEER, type=MARKER) / bytes([n]) / bytes(45))
    time.sleep(0.1)


phase(0)
request("0.0.0.0", "10.0.3.1")
request("10.0.3.2", "127.0.0.1")
request("10.0.3.2", "224.0.0.1")
request("10.0.3.2", "10.0.4.1")
phase(1)
request("10.0.3.3", "10.0.4.1")
request("10.0.3.3", "10.0.3.1")
phase(8)
request("10.0.3.4", "10.0.3.1")
phase(3)
request("10.0.3.5", "10.0.4.9", BOARD)
request("10.0.3.5", "10.0.3.9", BOARD)
time.sleep(0.1)
for _ in range(3):
    phase(9)
print("arp_frames: sent", flush=True)
