#!/usr/bin/env python3
"""A relay on 127.0.0.1 between two boards' datagram back ends that spoils
one direction's TCP data on purpose, after a seeded plan chosen by the
segment's destination port. Board A sends to the relay's port A and
receives from it; board B likewise with port B. Frames from B to A, and
every frame that is not a TCP segment carrying data, pass untouched; so
does every retransmission (a segment starting before the highest sequence
already seen on its connection), so that each spoiled segment is spoiled
once.

Plans (per connection, from the n-th original data segment on):
  clean       nothing
  drop        single segments dropped at random, at least 8 apart
  burst       a few runs of consecutive segments dropped
  delay       one segment held back half a second while the rest pass, and
              later the whole direction stalled for 1.2 s
  duplicate   segments sent twice
  reorder     a segment held back behind the next one or two

The plans leave the last segments of a connection alone (a loss at the
tail ends in a timeout, whose retransmission of the whole flight is sound
but not the point). What was done goes to a JSON log, per connection.

Usage as a program: tcp_relay.py LOG SECONDS PORT_A PORT_B SEGMENTS SEED
PORT=PLAN... (the boards' own ports; the relay prints its two ports and
runs for SECONDS)."""
import heapq
import json
import random
import select
import socket
import struct
import sys
import time

PLANS = ("clean", "drop", "burst", "delay", "duplicate", "reorder")
START = 100  # original segments let through before a plan acts
TAIL = 300   # original segments at the end a plan leaves alone


def seq_after(a, b):
    return (a - b - 1) & 0xffffffff < 0x7fffffff


class Connection:
    def __init__(self, plan, rng, segments):
        self.plan, self.rng = plan, rng
        self.last = max(START + 1, segments - TAIL)
        self.end = None      # highest sequence sent so far
        self.n = 0           # original data segments seen
        self.held = []       # reorder: [frames still to pass, frame]
        self.last_drop = 0
        self.log = {"plan": plan, "originals": 0, "dropped": [], "duplicated": 0,
                    "reordered": 0, "delayed": 0, "stalled": 0}
        if plan == "burst":
            span = self.last - START
            self.bursts = sorted(START + rng.randrange(span) for _ in range(3))
            self.burst_left = 0
        if plan == "delay":
            span = self.last - START
            self.hold_at = START + rng.randrange(span // 3)
            self.stall_at = START + span // 2 + rng.randrange(span // 3)


class Relay:
    def __init__(self, port_a, port_b, plans, segments, seed):
        self.to_a, self.to_b = ("127.0.0.1", port_a), ("127.0.0.1", port_b)
        self.sa, self.sb = self._socket(), self._socket()
        self.port_a, self.port_b = self.sa.getsockname()[1], self.sb.getsockname()[1]
        self.plans = plans
        self.segments = segments
        self.seed = seed
        self.conns = {}
        self.timed = []       # (release time, order, frame) to B
        self.order = 0
        self.stall_until = 0.0
        self.stalled = []
        self.stop = False

    @staticmethod
    def _socket():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind(("127.0.0.1", 0))
        return s

    def to_board_b(self, frame):
        if time.monotonic() < self.stall_until:
            self.stalled.append(frame)
        else:
            self.sb.sendto(frame, self.to_b)

    def later(self, when, frame):
        self.order += 1
        heapq.heappush(self.timed, (when, self.order, frame))

    def segment(self, frame):
        """(ports, seq, payload length) of a TCP data segment, else None."""
        if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
            return None
        ihl = (frame[14] & 15) * 4
        total = struct.unpack_from("!H", frame, 16)[0]
        t = 14 + ihl
        if len(frame) < t + 20:
            return None
        sport, dport, seq = struct.unpack_from("!HHI", frame, t)
        length = total - ihl - (frame[t + 12] >> 4) * 4
        return ((sport, dport), seq, length) if length > 0 else None

    def from_a(self, frame):
        seg = self.segment(frame)
        if not seg:
            return self.to_board_b(frame)
        ports, seq, length = seg
        c = self.conns.get(ports)
        if c is None:
            plan = self.plans.get(ports[1], "clean")
            c = self.conns[ports] = Connection(plan, random.Random(self.seed * 65536 + ports[1]),
                                               self.segments)
        if c.end is not None and not seq_after(seq + length, c.end):
            return self.pass_on(c, frame)  # a retransmission
        if c.end is not None and seq_after(c.end, seq):
            c.end = (seq + length) & 0xffffffff  # partly sent before: also one
            return self.pass_on(c, frame)
        c.end = (seq + length) & 0xffffffff
        c.n += 1
        c.log["originals"] += 1
        acting = START <= c.n < c.last
        if acting and c.plan == "drop" and c.rng.random() < 0.01 and c.n - c.last_drop > 8:
            # Single losses, apart: each recovered on its own.
            c.last_drop = c.n
            c.log["dropped"].append([seq, length])
            return
        if acting and c.plan == "burst":
            if c.bursts and c.n >= c.bursts[0]:
                c.bursts.pop(0)
                c.burst_left = c.rng.randrange(4, 9)
            if c.burst_left:
                c.burst_left -= 1
                c.log["dropped"].append([seq, length])
                return
        if c.plan == "delay" and c.n == c.hold_at:
            c.log["delayed"] += 1
            self.later(time.monotonic() + 0.5, frame)
            return
        if c.plan == "delay" and c.n == c.stall_at:
            c.log["stalled"] += 1
            self.stall_until = time.monotonic() + 1.2
        if acting and c.plan == "duplicate" and c.rng.random() < 0.03:
            c.log["duplicated"] += 1
            self.pass_on(c, frame)
        if acting and c.plan == "reorder" and not c.held and c.rng.random() < 0.03:
            c.log["reordered"] += 1
            c.held.append([c.rng.randrange(1, 3), frame])
            return
        self.pass_on(c, frame)

    def pass_on(self, c, frame):
        self.to_board_b(frame)
        for h in c.held:
            h[0] -= 1
        while c.held and c.held[0][0] <= 0:
            self.to_board_b(c.held.pop(0)[1])

    def run(self, seconds):
        """Relays for SECONDS at most, or until stop is set."""
        end = time.monotonic() + seconds
        while not self.stop:
            now = time.monotonic()
            if now >= end:
                break
            while self.timed and self.timed[0][0] <= now:
                self.to_board_b(heapq.heappop(self.timed)[2])
            if self.stalled and now >= self.stall_until:
                for f in self.stalled:
                    self.sb.sendto(f, self.to_b)
                self.stalled = []
            wake = min([end] + [t[0] for t in self.timed[:1]] +
                       [self.stall_until] * bool(self.stalled))
            ready, _, _ = select.select([self.sa, self.sb], [], [], max(0.0, min(wake - now, 0.1)))
            for s in ready:
                # Drain what is there: the boards' back ends do not wait.
                for _ in range(64):
                    try:
                        frame = s.recv(65536, socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        break
                    if s is self.sa:
                        self.from_a(frame)
                    else:
                        self.sa.sendto(frame, self.to_a)
            # A reorder held back at a connection's quiet end goes on alone.
            for c in self.conns.values():
                if c.held and not ready:
                    while c.held:
                        self.to_board_b(c.held.pop(0)[1])

    def report(self):
        return {"%d-%d" % k: c.log for k, c in self.conns.items()}


if __name__ == "__main__":
    log, seconds, port_a, port_b, segments, seed = sys.argv[1:7]
    plans = {}
    for item in sys.argv[7:]:
        port, _, plan = item.partition("=")
        if plan not in PLANS:
            raise SystemExit("tcp_relay: unknown plan %r" % plan)
        plans[int(port)] = plan
    r = Relay(int(port_a), int(port_b), plans, int(segments), int(seed))
    print(r.port_a, r.port_b, flush=True)
    r.run(float(seconds))
    with open(log, "w") as f:
        json.dump(r.report(), f, indent=1)
