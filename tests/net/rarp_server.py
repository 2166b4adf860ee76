#!/usr/bin/python3
"""A RARP server for a board's dgram-feed port: to the board's reverse
request it first answers about another hardware address (which the board
must ignore), then gives 10.0.2.15 from server 10.0.2.2.

Usage: rarp_server.py BOARD_PORT OWN_PORT. Bounded: it stops after its
answer or 60 seconds."""
import sys

from dgram_feed import Feed
from scapy.layers.l2 import ARP, Ether

SERVER_MAC = "52:54:00:aa:bb:03"
OTHER_MAC = "52:54:00:aa:bb:04"

feed = Feed(sys.argv)


def answer(board_mac, target_mac, target_ip):
    return Ether(dst=board_mac, src=SERVER_MAC, type=0x8035) / ARP(
        op=4, hwsrc=SERVER_MAC, psrc="10.0.2.2", hwdst=target_mac, pdst=target_ip)


for data in feed.frames(60):
    pkt = Ether(data)
    if pkt.type != 0x8035:
        continue
    req = ARP(bytes(pkt.payload))
    if req.op != 3:
        continue
    board = req.hwsrc
    feed.send(answer(board, OTHER_MAC, "10.0.2.99"))
    feed.send(answer(board, board, "10.0.2.15"))
    break
