#!/usr/bin/env python3
# The host's values of the tuple hashes for secure_seq_test.cpp's fixed
# key: one MD5 compression (checked against hashlib on "abc"), the state
# and message block built as the kernel builds them.
import hashlib
import math
import struct
import sys

T = [int(abs(math.sin(i + 1)) * 2**32) & 0xFFFFFFFF for i in range(64)]
S = [7, 12, 17, 22] * 4 + [5, 9, 14, 20] * 4 + [4, 11, 16, 23] * 4 + [6, 10, 15, 21] * 4
M = 0xFFFFFFFF


def rol(x, n):
    return ((x << n) | (x >> (32 - n))) & M


def compress(h, m):
    a, b, c, d = h
    for i in range(64):
        if i < 16:
            f, g = (b & c) | (~b & d), i
        elif i < 32:
            f, g = (d & b) | (~d & c), (5 * i + 1) % 16
        elif i < 48:
            f, g = b ^ c ^ d, (3 * i + 5) % 16
        else:
            f, g = c ^ (b | (~d & M)), (7 * i) % 16
        a, d, c, b = d, c, b, (b + rol((a + (f & M) + T[i] + m[g]) & M, S[i])) & M
    return [(x + y) & M for x, y in zip(h, [a, b, c, d])]


block = b"abc\x80" + b"\0" * 52 + struct.pack("<Q", 24)
iv = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
assert struct.pack("<4I", *compress(iv, list(struct.unpack("<16I", block)))).hex() == hashlib.md5(b"abc").hexdigest()

k = [(0x11111111 * (i + 1) + i) & M for i in range(16)]
saddr, daddr, sport, dport = 0x0A000001, 0xC0A80102, 1234, 80
s6, d6 = [0x20010DB8, 0, 0, 1], [0x20010DB8, 0, 0, 2]


def v6_block(word4):
    b = [(k[i] + d6[i]) & M if i < 4 else k[i] for i in range(16)]
    b[4] = (b[4] + word4) & M
    return b


values = {
    "tcpv4 hash": compress([saddr, daddr, (sport << 16) + dport, k[15]], k)[0],
    "ephemeral": compress([saddr, daddr, dport ^ k[14], k[15]], k)[0],
    "ident": compress([daddr, k[13], k[14], k[15]], k)[0],
    "v6 offset": compress(s6, v6_block(dport))[0],
    "tcpv6 hash": compress(s6, v6_block((sport << 16) + dport))[0],
}
# With the test's source as argument: every value must be in it.
test = open(sys.argv[1]).read() if len(sys.argv) > 1 else ""
missing = [name for name, v in values.items() if test and "%#010xu" % v not in test]
for name, v in values.items():
    print("%-11s %#010x" % (name, v))
if missing:
    sys.exit("not in the test: " + ", ".join(missing))
