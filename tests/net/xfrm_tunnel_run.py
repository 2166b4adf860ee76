#!/usr/bin/python3
"""Runs two boards with an ESP tunnel between them (tests/user/net/
xfrm_peer.sh) over a datagram link that passes through a relay on
127.0.0.1, and passes when both runs pass. The relay forwards every frame
unchanged; once it has carried an echo reply from B to A whose request
it carried from A to B, it sends that request's ESP frame to B again (a
replay) and then a fresh ESP packet made with scapy, its ICV's last byte
flipped (an integrity failure). Each board's capture (--filter-dump FILE)
is kept in FILE.a and FILE.b.

Usage: xfrm_tunnel_run.py RUNNER DTB_A LOG_A DTB_B LOG_B -- RUNNER-ARGS..."""
import select
import socket
import struct
import subprocess
import sys
import threading
import time

from scapy.layers.inet import ICMP, IP
from scapy.layers.ipsec import ESP, SecurityAssociation
from scapy.layers.l2 import Ether

EKEY = bytes(range(1, 25))
AKEY = bytes(range(0xa0, 0xb0))
A, B = "10.5.0.1", "10.5.0.2"


def sa(spi, src, dst):
    return SecurityAssociation(ESP, spi=spi, crypt_algo="3DES", crypt_key=EKEY, auth_algo="HMAC-MD5-96",
                               auth_key=AKEY, tunnel_header=IP(src=src, dst=dst))


A_TO_B, B_TO_A = sa(0x1001, A, B), sa(0x1002, B, A)


def bound():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


class Relay(threading.Thread):
    """Frames from A's side to B's board port and back, for at most
    `limit` seconds."""

    def __init__(self, limit):
        super().__init__(daemon=True)
        self.from_a, self.from_b = bound(), bound()
        self.port_a = self.port_b = None  # the boards' own ports
        self.limit = limit
        self.requests = {}  # echo identifier and sequence -> A's ESP frame carrying it
        self.highest = 0  # highest ESP sequence number A sent
        self.done = False
        self.said = []
        self.stop = threading.Event()

    @staticmethod
    def esp(frame):
        """The outer IPv4 packet of an ESP frame, its SPI and sequence."""
        if len(frame) < 14 + 28 or frame[12:14] != b"\x08\x00" or frame[14 + 9] != 50:
            return None
        ihl = (frame[14] & 15) * 4
        spi, seq = struct.unpack(">II", frame[14 + ihl:14 + ihl + 8])
        return IP(frame[14:]), spi, seq

    def inner(self, packet, spi):
        try:
            return (A_TO_B if spi == 0x1001 else B_TO_A).decrypt(packet)
        except Exception:
            return None

    def watch(self, frame, from_a):
        """Notes A's echo requests; at the first reply to one, provokes."""
        found = self.esp(frame)
        if self.done or not found:
            return
        packet, spi, seq = found
        if from_a and spi == 0x1001:
            self.highest = max(self.highest, seq)
            inner = self.inner(packet, spi)
            if inner is not None and ICMP in inner and inner[ICMP].type == 8:
                self.requests[(inner[ICMP].id, inner[ICMP].seq)] = frame
        elif not from_a and spi == 0x1002:
            inner = self.inner(packet, spi)
            if inner is None or ICMP not in inner or inner[ICMP].type != 0:
                return
            request = self.requests.get((inner[ICMP].id, inner[ICMP].seq))
            if request is None:
                return
            self.done = True
            self.from_b.sendto(request, ("127.0.0.1", self.port_b))
            fresh = A_TO_B.encrypt(IP(src="10.10.1.1", dst="10.10.2.1") / ICMP(type=8, id=0x55, seq=1) /
                                   (b"x" * 32), seq_num=self.highest + 1)
            data = bytearray(bytes(Ether(request[:14]) / fresh))
            data[-1] ^= 0x40
            self.from_b.sendto(bytes(data), ("127.0.0.1", self.port_b))
            self.said.append("relay: sent A's ESP sequence %d again and a flipped one with sequence %d" %
                             (struct.unpack(">I", request[14 + 24:14 + 28])[0], self.highest + 1))

    def run(self):
        end = time.monotonic() + self.limit
        while not self.stop.is_set() and time.monotonic() < end:
            r, _, _ = select.select([self.from_a, self.from_b], [], [], 0.2)
            for s in r:
                frame = s.recv(65536)
                if s is self.from_a and self.port_b:
                    self.from_b.sendto(frame, ("127.0.0.1", self.port_b))
                    self.watch(frame, True)
                elif s is self.from_b and self.port_a:
                    self.from_a.sendto(frame, ("127.0.0.1", self.port_a))
                    self.watch(frame, False)


def own_capture(args, letter):
    out = list(args)
    for i, arg in enumerate(out[:-1]):
        if arg == "--filter-dump":
            out[i + 1] = "%s.%s" % (out[i + 1], letter)
    return out


def main():
    runner, dtb_a, log_a, dtb_b, log_b = sys.argv[1:6]
    common = sys.argv[sys.argv.index("--") + 1:]
    timeout = float(common[common.index("--timeout") + 1]) if "--timeout" in common else 60
    relay = Relay(timeout + 10)
    # Each board's own port: taken, noted and let go just before its run.
    own = [bound(), bound()]
    relay.port_a, relay.port_b = (s.getsockname()[1] for s in own)
    for s in own:
        s.close()
    relay.start()
    boards = []
    for letter, dtb, log, port, via, mac in (
            ("a", dtb_a, log_a, relay.port_a, relay.from_a, "52:54:00:12:34:56"),
            ("b", dtb_b, log_b, relay.port_b, relay.from_b, "52:54:00:12:34:57")):
        net = "dgram:%d:%d" % (port, via.getsockname()[1])
        boards.append(subprocess.Popen([sys.executable, runner, "--dtb", dtb, "--log", log, "--net", net,
                                        "--mac", mac] + own_capture(common, letter),
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
    status = 0
    for name, board in zip("AB", boards):
        out, _ = board.communicate()
        for line in out.decode("utf-8", "replace").splitlines():
            print("%s: %s" % (name, line))
        status |= board.returncode
    relay.stop.set()
    relay.join()
    for line in relay.said:
        print(line)
    if not relay.done:
        print("relay: no echo reply to provoke the replay and integrity failure with")
        status = 1
    return 1 if status else 0


sys.exit(main())
