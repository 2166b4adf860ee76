#!/usr/bin/python3
"""Checks a capture of a two-board ESP run: every frame is ARP or IPv4
protocol 50; every ESP packet decrypts, with the run's SPIs and keys, to
an inner packet between the boards' subnets, except as many as the run
flipped; the echo requests and replies carry their payloads, and the
stream from A to B is whole: numbered UDP datagrams byte for byte, or
with --tcp FILE the TCP stream to port 5001, put together by sequence
number, equal to FILE.

Usage: xfrm_esp_check.py [--icv-failures N] [--tcp FILE] PCAP"""
import argparse
import struct
import sys

from scapy.layers.inet import ICMP, IP, TCP, UDP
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


class TcpStream:
    """A's segments to port 5001 by their offset from the SYN; bytes sent
    again must be the same."""

    def __init__(self):
        self.isn = None
        self.pieces = {}
        self.problems = []

    def add(self, n, seg):
        if seg.dport != 5001:
            return
        if seg.flags & 0x02:
            self.isn = seg.seq
            return
        data = bytes(seg.payload)
        if self.isn is None or not data:
            return
        at = (seg.seq - self.isn - 1) & 0xffffffff
        old = self.pieces.get(at)
        if old is not None and old[:len(data)] != data[:len(old)]:
            self.problems.append("frame %d: bytes at %d sent again differ" % (n, at))
        if old is None or len(data) > len(old):
            self.pieces[at] = data

    def whole(self):
        out = bytearray()
        for at in sorted(self.pieces):
            data = self.pieces[at]
            if at > len(out):
                self.problems.append("stream: bytes %d to %d never sent" % (len(out), at))
                break
            overlap = min(len(out) - at, len(data))
            if out[at:at + overlap] != data[:overlap]:
                self.problems.append("stream: bytes at %d sent again differ" % at)
            out += data[overlap:]
        return bytes(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--icv-failures", type=int, default=1)
    p.add_argument("--tcp", metavar="FILE")
    p.add_argument("pcap")
    a = p.parse_args()
    frames = rdpcap(a.pcap)
    problems = []
    esp = icv_failures = 0
    requests, replies = {}, {}
    stream = {}
    tcp = TcpStream()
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
            key = (inner[ICMP].id, inner[ICMP].seq)
            body = bytes(inner[ICMP].payload)
            if inner[ICMP].type == 8 and spi == 0x1001:
                requests[key] = body
            elif inner[ICMP].type == 0 and spi == 0x1002:
                replies[key] = body
        elif TCP in inner and spi == 0x1001 and a.tcp:
            tcp.add(n, inner[TCP])
        elif UDP in inner and spi == 0x1001 and not a.tcp:
            data = bytes(inner[UDP].payload)
            if len(data) == LEN + 4:
                seq = struct.unpack(">I", data[:4])[0]
                if seq < COUNT:
                    if data[4:] != pattern(seq):
                        problems.append("frame %d: datagram %d differs" % (n, seq))
                    stream[seq] = data[4:]
    if a.tcp:
        whole = tcp.whole()
        problems += tcp.problems
        want = open(a.tcp, "rb").read()
        if whole != want:
            same = next((i for i in range(min(len(whole), len(want))) if whole[i] != want[i]),
                        min(len(whole), len(want)))
            problems.append("TCP stream of %d bytes, the file %d: equal for the first %d" %
                            (len(whole), len(want), same))
    else:
        whole = b"".join(stream.get(i, b"") for i in range(COUNT))
        if len(stream) != COUNT or len(whole) != COUNT * LEN:
            problems.append("stream: %d of %d datagrams" % (len(stream), COUNT))
    if icv_failures != a.icv_failures:
        problems.append("%d packets failed their ICV, not %d" % (icv_failures, a.icv_failures))
    answered = [k for k in replies if k in requests]
    for k in answered:
        if replies[k] != requests[k]:
            problems.append("echo reply %d:%d differs from its request" % k)
    if len(answered) < 3 or len(answered) != len(replies):
        problems.append("%d echo replies, %d of them to a request seen, not 3 or more to each one" %
                        (len(replies), len(answered)))
    for p in problems[:20]:
        print("esp check:", p)
    print("esp check: %d ESP packets, %d decrypted, stream of %d bytes, %d echoes and %d replies" %
          (esp, esp - icv_failures, len(whole), len(requests), len(replies)))
    return 1 if problems else 0


sys.exit(main())
