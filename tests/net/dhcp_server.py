#!/usr/bin/python3
"""A DHCP server for a board's dgram-feed port, with the gateway and name
server the restricted user network leaves out. Before its offer it sends
replies the board must refuse: another transaction id, a fragment and a bad
header checksum; the offer itself carries netmask, gateway and MTU options
shorter than their values and a name-server option running past the packet,
none of which may be used. Before its acknowledgement it sends a reply
without the magic cookie, which the board takes as BOOTP and discards. The
acknowledgement gives netmask 255.255.255.0, gateway 10.0.2.2, name servers
10.0.2.3 and 10.0.2.4 and domain "lab"; the first name server stays the one
the discarded reply left (its server).

With --stale it answers nothing of the board's first transaction, so that
the board reopens its device with a new transaction id; then, to the first
discover of the new one, it sends an offer carrying the old id before the
real offer, and acknowledges the request that follows.

Usage: dhcp_server.py [--stale] BOARD_PORT OWN_PORT. Bounded: it stops
after its acknowledgement or 60 seconds (150 with --stale)."""
import sys
import time

from dgram_feed import Feed
from scapy.layers.dhcp import BOOTP, DHCP
from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether

SERVER_MAC = "52:54:00:aa:bb:02"
SERVER, CLIENT = "10.0.2.2", "10.0.2.15"

stale = "--stale" in sys.argv
feed = Feed([a for a in sys.argv if a != "--stale"])


def reply(req, xid=None, options=None, cookie=True, flags=0):
    """A reply frame to the board's request req (an Ether frame)."""
    boot = BOOTP(op=2, htype=1, hlen=6, xid=req[BOOTP].xid if xid is None else xid,
                 yiaddr=CLIENT, siaddr=SERVER, chaddr=req[BOOTP].chaddr)
    body = bytes(boot / DHCP(options=options)) if cookie else bytes(boot)[:236] + bytes(64)
    ip = IP(src=SERVER, dst="255.255.255.255", flags=flags) / UDP(sport=67, dport=68) / body
    return Ether(dst="ff:ff:ff:ff:ff:ff", src=SERVER_MAC) / ip


def offer_with_short_options(req):
    """An offer whose netmask (2 bytes), gateway (3) and MTU (1) options are
    shorter than their values, ending in a name-server option that runs past
    the packet."""
    boot = BOOTP(op=2, htype=1, hlen=6, xid=req[BOOTP].xid, yiaddr=CLIENT, siaddr=SERVER,
                 chaddr=req[BOOTP].chaddr)
    opts = bytes([99, 130, 83, 99,
                  53, 1, 2,
                  54, 4, 10, 0, 2, 2,
                  1, 2, 255, 255,
                  3, 3, 1, 2, 3,
                  26, 1, 5,
                  6, 40, 9, 9, 9, 9])
    ip = IP(src=SERVER, dst="255.255.255.255") / UDP(sport=67, dport=68) / (bytes(boot)[:236] + opts)
    return Ether(dst="ff:ff:ff:ff:ff:ff", src=SERVER_MAC) / ip


def bad_checksum(frame):
    b = bytearray(bytes(frame))
    b[14 + 10] ^= 0x55
    return bytes(b)


def requests(seconds):
    """The board's DHCP requests with their message types, for a while."""
    for data in feed.frames(seconds):
        pkt = Ether(data)
        if DHCP in pkt and pkt[BOOTP].op == 1:
            yield pkt, dict(o for o in pkt[DHCP].options if isinstance(o, tuple)).get("message-type")


ACK = [("message-type", 5), ("server_id", SERVER), ("subnet_mask", "255.255.255.0"), ("router", SERVER),
       ("name_server", "10.0.2.3", "10.0.2.4"), ("domain", "lab"), "end"]
if stale:
    first = None
    for pkt, mtype in requests(150):
        xid = pkt[BOOTP].xid
        if first is None:
            first = xid
        if xid == first:
            continue
        if mtype == 1:
            print("dhcp_server: offer with the first transaction's id xid[%x]" % first, flush=True)
            feed.send(reply(pkt, xid=first, options=[("message-type", 2), ("server_id", SERVER), "end"]))
            feed.send(reply(pkt, options=[("message-type", 2), ("server_id", SERVER), "end"]))
        elif mtype == 3:
            feed.send(reply(pkt, options=ACK))
            break
    sys.exit(0)

offered = False
for pkt, mtype in requests(60):
    if mtype == 1 and not offered:
        feed.send(reply(pkt, xid=pkt[BOOTP].xid ^ 0x5a5a, options=[("message-type", 2), "end"]))
        feed.send(reply(pkt, options=[("message-type", 2), "end"], flags="MF"))
        feed.send(bad_checksum(reply(pkt, options=[("message-type", 2), "end"])))
        feed.send(offer_with_short_options(pkt))
        offered = True
    elif mtype == 3:
        feed.send(reply(pkt, cookie=False))
        time.sleep(0.5)
        feed.send(reply(pkt, options=ACK))
        break
