#!/usr/bin/env python3
"""Runs two boards joined by a datagram back end on two free ports of
127.0.0.1, each under the board runner with its own tree and log, and
passes when both runs pass. With a third tree and log, board B is a
router with two ports: A on its first link, C on its second.

Usage: two_boards.py RUNNER DTB_A LOG_A DTB_B LOG_B [DTB_C LOG_C] -- RUNNER-ARGS...
A capture (--filter-dump FILE) is taken per board, in FILE.a, FILE.b (and
FILE.c); in the runner's arguments "{board}" stands for the board's letter
(a session of its own, say)."""
import socket
import subprocess
import sys


def free_port(taken):
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if port not in taken:
            taken.add(port)
            return port


split = sys.argv.index("--")
runner, trees, common = sys.argv[1], sys.argv[2:split], sys.argv[split + 1:]
taken = set()
links = [(free_port(taken), free_port(taken)) for _ in range(len(trees) // 2 - 1)]


def own_args(args, letter):
    """The runner's arguments with the board's own capture file and letter."""
    out = [arg.replace("{board}", letter) for arg in args]
    for i, arg in enumerate(out[:-1]):
        if arg == "--filter-dump":
            out[i + 1] = "%s.%s" % (out[i + 1], letter)
    return out


# Each link's two ends; B holds the second end of the first link and the
# first end of the second.
nets = [["dgram:%d:%d" % links[0]], ["dgram:%d:%d" % links[0][::-1]]]
if len(links) > 1:
    nets[1].append("dgram:%d:%d" % links[1])
    nets.append(["dgram:%d:%d" % links[1][::-1]])
boards = []
for n, letter in enumerate("abc"[:len(nets)]):
    dtb, log = trees[2 * n], trees[2 * n + 1]
    cmd = [sys.executable, runner, "--dtb", dtb, "--log", log, "--mac", "52:54:00:12:34:%02x" % (0x56 + n)]
    for net in nets[n]:
        cmd += ["--net", net]
    boards.append(subprocess.Popen(cmd + own_args(common, letter), stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
status = 0
for name, board in zip("ABC", boards):
    out, _ = board.communicate()
    for line in out.decode("utf-8", "replace").splitlines():
        print("%s: %s" % (name, line))
    status |= board.returncode
sys.exit(1 if status else 0)
