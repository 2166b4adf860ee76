#!/usr/bin/python3
"""Checks the capture of the two-board ESP run: every frame is ARP or
IPv4 protocol 50; every ESP packet decrypts, with the run's SPIs and keys,
to an inner packet between the boards' subnets, except exactly one with a
flipped ICV; the echo requests and replies carry their payloads, and the
UDP datagrams from A to B carry the whole numbered stream byte for byte.

Usage: xfrm_esp_check.py PCAP"""
import struct
import sys

from scapy.layers.inet import ICMP, IP, UDP
from scapy.layers.ipsec import ESP, IPSecIntegrityError, SecurityAssociation
from scapy.layers.l2 import ARP, Ether
from scapy.utils import rdpcap

COUNT, LEN = 4096, 1024
EKEY = bytes(range(1, 25))
AKEY = bytes(range(0xa0, 0xb0))
A, B = "10.5.0.1", "10.5.0.2"
SAS = {
    0x1001: SecurityAssociation(ESP, spi=0x1001, crypt_algo="3DES", crypt_key=EKEY, auth_algo="HMAC-MD5-96",
                                auth_key=AKEY, tunnel_header=IP(src=A, dst=B)),
    0x1002: SecurityAssociation(ESP, spi=0x1002, crypt_algo="3DES", crypt_key=EKEY, auth_algo="HMAC-MD5-96",
                                auth_key=AKEY, tunnel_header=IP(src=B, dst=A)),
}


def pattern(seq):
    return bytes((seq * 13 + i * 7 + 1) & 0xff for i in range(LEN))


def main():
    frames = rdpcap(sys.argv[1])
    problems = []
    esp = icv_failures = echoes = replies = 0
    stream = {}
    for n, f in enumerate(frames):
        if ARP in f:
            continue
        if IP not in f or f[IP].proto != 50:
            problems.append("frame %d is neither ARP nor ESP: %s" % (n, f.summary()))
            continue
        outer = f[IP]
        spi = struct.unpack(">I", bytes(outer.payload)[:4])[0]
        sa = SAS.get(spi)
        if sa is None or (outer.src, outer.dst) != ((A, B) if spi == 0x1001 else (B, A)):
            problems.append("frame %d: SPI %#x from %s to %s" % (n, spi, outer.src, outer.dst))
            continue
        esp += 1
        try:
            inner = sa.decrypt(IP(bytes(outer)))
        except IPSecIntegrityError:
            icv_failures += 1
            continue
        if spi == 0x1001 and not (inner.src == "10.10.1.1" and inner.dst == "10.10.2.1"):
            problems.append("frame %d: inner %s to %s" % (n, inner.src, inner.dst))
        if spi == 0x1002 and not (inner.src == "10.10.2.1" and inner.dst == "10.10.1.1"):
            problems.append("frame %d: inner %s to %s" % (n, inner.src, inner.dst))
        if ICMP in inner:
            body = bytes(inner[ICMP].payload)
            want = bytes((i + inner[ICMP].seq) & 0xff for i in range(8, 64))
            if inner[ICMP].type == 8 and len(body) == 56:
                echoes += body == want
            elif inner[ICMP].type == 0 and len(body) == 56:
                replies += body == want
        elif UDP in inner and spi == 0x1001:
            data = bytes(inner[UDP].payload)
            if len(data) == LEN + 4:
                seq = struct.unpack(">I", data[:4])[0]
                if seq < COUNT:
                    if data[4:] != pattern(seq):
                        problems.append("frame %d: datagram %d differs" % (n, seq))
                    stream[seq] = data[4:]
    whole = b"".join(stream.get(i, b"") for i in range(COUNT))
    if len(stream) != COUNT or len(whole) != COUNT * LEN:
        problems.append("stream: %d of %d datagrams" % (len(stream), COUNT))
    if icv_failures != 1:
        problems.append("%d packets failed their ICV, not 1" % icv_failures)
    if echoes != 3 or replies != 3:
        problems.append("echoes %d, replies %d, not 3 and 3" % (echoes, replies))
    for p in problems[:20]:
        print("esp check:", p)
    print("esp check: %d ESP packets, %d decrypted, stream of %d bytes, %d echoes and %d replies" %
          (esp, esp - icv_failures, len(whole), echoes, replies))
    return 1 if problems else 0


sys.exit(main())
