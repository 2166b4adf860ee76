#!/usr/bin/env python3
"""Writes the board-information record the boot monitor hands to the kernel,
followed by the monitor's version text and environment, as one 4 KB blob
that QEMU's loader device copies into guest RAM byte for byte.

Layout of the blob (offsets from its load address):
  0x000  the 1592-byte record (big-endian words)
  0x700  the boot-monitor version text
  0x800  the boot-monitor environment: name NUL value NUL ... NUL

The record's CCSR word (offset 0x1c) is 32 bits wide; the emulated SoC has
its register block at the 36-bit address 0xf_e000_0000, which it cannot
hold. The tool stores the low 32 bits (0xe0000000) there; the kernel takes
the real base from the device tree, which carries 64-bit addresses.
"""
import argparse
import struct

RECORD_SIZE = 1592
BLOB_SIZE = 4096
VERSION_OFF = 0x700
ENV_OFF = 0x800

p = argparse.ArgumentParser()
p.add_argument("--addr", type=lambda s: int(s, 0), default=0x03f00000,
               help="physical address the blob is loaded at")
p.add_argument("--memory", type=lambda s: int(s, 0), default=0x10000000)
p.add_argument("--ccsr", type=lambda s: int(s, 0), default=0xe0000000)
p.add_argument("--version", type=int, default=7, help="record version")
p.add_argument("--boot-flags", type=lambda s: int(s, 0), default=0)
p.add_argument("--isord", default="", help="START:END physical range")
p.add_argument("--monitor-version", default="Xumel emulated boot monitor 1.0")
p.add_argument("--env", action="append", default=[], help="NAME=VALUE")
p.add_argument("-o", "--output", required=True)
a = p.parse_args()

blob = bytearray(BLOB_SIZE)

def put32(off, val):
    struct.pack_into(">I", blob, off, val & 0xffffffff)

put32(0x04, a.memory)
put32(0x1c, a.ccsr)
put32(0x20, a.boot_flags)
struct.pack_into(">H", blob, 0x4e, a.version)
if a.isord:
    start, end = (int(x, 0) for x in a.isord.split(":"))
    put32(0x54, start)
    put32(0x58, end)
if a.version >= 3:
    text = a.monitor_version.encode()[:255]
    blob[VERSION_OFF:VERSION_OFF + len(text)] = text
    put32(0x8c, a.addr + VERSION_OFF)
if a.version >= 4:
    env = bytearray()
    for item in a.env:
        name, _, value = item.partition("=")
        env += name.encode() + b"\0" + value.encode() + b"\0"
    env += b"\0"
    if len(env) > BLOB_SIZE - ENV_OFF:
        raise SystemExit("mkbdinfo: environment too large")
    blob[ENV_OFF:ENV_OFF + len(env)] = env
    put32(0x98, a.addr + ENV_OFF)
    put32(0x9c, len(env))
open(a.output, "wb").write(bytes(blob))
