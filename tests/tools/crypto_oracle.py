#!/usr/bin/env python3
"""Expected results of the cryptographic API's oracle suite.

Draws cases from the fixed-seed generator that the suite
(tests/kernel/crypto/oracle_test.cpp) shares, computes each case with the
host's python3-cryptography and hashlib, and writes the table the test
boot carries: digests whole, cipher outputs as their MD5.

The generator: a case's stream starts from mix64(seed + (index * 256 + lane)
* 0x9e3779b97f4a7c15) (1 when that is 0) and steps by xorshift64 (13, 7, 17);
bytes are the successive 64-bit values, most significant byte first. Lane 0
gives the case: v = next(); length = (v >> 32) % 4097 (whole 8-byte blocks
of it for the ciphers), HMAC key length = (v & 0xffffffff) % 129; then 128
bytes of key material (the keys are its first bytes), 8 bytes of IV and the
data. The suite draws its scatter-list splits from lane 1.

The table, big-endian: "XCOR", version 1 (u32), seed (u64), case count
(u32), algorithm count (u32), the algorithm names in 32-byte fields, then
per case one 16-byte result per algorithm in that order.
"""
import argparse
import functools
import hashlib
import hmac
import multiprocessing
import os
import struct
import sys
import warnings

warnings.simplefilter("ignore")  # the ciphers' deprecation notices
from cryptography.hazmat.primitives.ciphers import Cipher, modes
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES

MASK = (1 << 64) - 1
ALGS = ["md5", "hmac(md5)", "des", "des3_ede", "cbc(des)", "cbc(des3_ede)"]


def mix64(z):
    z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & MASK
    z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & MASK
    return z ^ (z >> 31)


class Stream:
    def __init__(self, seed, index, lane):
        self.s = mix64((seed + (index * 256 + lane) * 0x9e3779b97f4a7c15) & MASK) or 1

    def next(self):
        s = self.s
        s ^= (s << 13) & MASK
        s ^= s >> 7
        s ^= (s << 17) & MASK
        self.s = s
        return s

    def bytes(self, n):
        words = (n + 7) // 8
        s, out = self.s, []
        for _ in range(words):
            s ^= (s << 13) & MASK
            s ^= s >> 7
            s ^= (s << 17) & MASK
            out.append(s)
        self.s = s
        return struct.pack(">%dQ" % words, *out)[:n]


def case(seed, index):
    r = Stream(seed, index, 0)
    v = r.next()
    length = (v >> 32) % 4097
    klen = (v & 0xffffffff) % 129
    keys = r.bytes(128)
    iv = r.bytes(8)
    data = r.bytes(length)
    return keys, klen, iv, data


def des_key(key):
    return key if len(key) == 24 else key * 3


def encrypt(key, mode, data):
    e = Cipher(TripleDES(des_key(key)), mode).encryptor()
    return e.update(data) + e.finalize()


def results(seed, index):
    keys, klen, iv, data = case(seed, index)
    blocks = data[: len(data) & ~7]
    md5 = lambda b: hashlib.md5(b).digest()
    return [
        md5(data),
        hmac.new(keys[:klen], data, "md5").digest(),
        md5(encrypt(keys[:8], modes.ECB(), blocks)),
        md5(encrypt(keys[:24], modes.ECB(), blocks)),
        md5(encrypt(keys[:8], modes.CBC(iv), blocks)),
        md5(encrypt(keys[:24], modes.CBC(iv), blocks)),
    ]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seed", type=lambda s: int(s, 0), required=True)
    p.add_argument("--cases", type=int, required=True)
    p.add_argument("-o", "--output", required=True)
    a = p.parse_args()
    out = [b"XCOR", struct.pack(">IQII", 1, a.seed, a.cases, len(ALGS))]
    out += [n.encode().ljust(32, b"\0") for n in ALGS]
    jobs = min(4, os.cpu_count() or 1)
    with multiprocessing.Pool(jobs) as pool:
        for r in pool.imap(functools.partial(results, a.seed), range(a.cases), chunksize=64):
            out += r
    with open(a.output, "wb") as f:
        f.write(b"".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
