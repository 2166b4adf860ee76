#!/usr/bin/env python3
"""Runs two boards joined by a datagram back end on two free ports of
127.0.0.1, each under the board runner with its own tree and log, and
passes when both runs pass.

Usage: two_boards.py RUNNER DTB_A LOG_A DTB_B LOG_B -- RUNNER-ARGS...
A capture (--filter-dump FILE) is taken per board, in FILE.a and FILE.b."""
import os
import socket
import subprocess
import sys


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


runner, dtb_a, log_a, dtb_b, log_b = sys.argv[1:6]
common = sys.argv[sys.argv.index("--") + 1:]
a, b = free_port(), free_port()
while b == a:
    b = free_port()


def own_capture(args, letter):
    """The runner's arguments with the board's own capture file."""
    out = list(args)
    for i, arg in enumerate(out[:-1]):
        if arg == "--filter-dump":
            out[i + 1] = "%s.%s" % (out[i + 1], letter)
    return out


boards = []
for letter, (dtb, log, net, mac) in zip("ab",  ((dtb_a, log_a, "dgram:%d:%d" % (a, b), "52:54:00:12:34:56"),
                           (dtb_b, log_b, "dgram:%d:%d" % (b, a), "52:54:00:12:34:57"))):
    boards.append(subprocess.Popen([sys.executable, runner, "--dtb", dtb, "--log", log, "--net", net,
                                    "--mac", mac] + own_capture(common, letter),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
status = 0
for name, board in zip("AB", boards):
    out, _ = board.communicate()
    for line in out.decode("utf-8", "replace").splitlines():
        print("%s: %s" % (name, line))
    status |= board.returncode
sys.exit(1 if status else 0)
