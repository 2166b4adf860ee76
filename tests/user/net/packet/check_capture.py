#!/usr/bin/env python3
"""Compares a board's packet-socket capture with tshark's reading of the
same run's pcap: every frame the board printed as received
("xtest-frame: TYPE HEX") equals, byte for byte and in order, a frame of
the capture, and every frame it sent ("xtest-sent: HEX") is in it.

Usage: check_capture.py CONSOLE_LOG PCAP"""
import re
import subprocess
import sys


def pcap_frames(path):
    """The frames of the capture as tshark dumps them, in hex."""
    out = subprocess.run(["tshark", "-n", "-r", path, "-x"], capture_output=True, text=True,
                         timeout=120, check=True).stdout
    frames, cur, in_first_pane = [], [], True
    for line in out.splitlines() + [""]:
        m = re.match(r"^([0-9a-f]{4})  ((?:[0-9a-f]{2} ){1,16})", line)
        if m and in_first_pane:
            cur.append(m.group(2).replace(" ", ""))
        elif not line.strip():
            if cur:
                frames.append("".join(cur))
            cur, in_first_pane = [], True
        elif cur:
            # A second pane (a reassembled or decoded view) of the same frame.
            in_first_pane = False
    return frames


def main():
    log, pcap = sys.argv[1], sys.argv[2]
    text = open(log, errors="replace").read()
    received = re.findall(r"^xtest-frame: (\d+) ([0-9a-f]+)\r?$", text, re.M)
    sent = re.findall(r"^xtest-sent: ([0-9a-f]+)\r?$", text, re.M)
    frames = pcap_frames(pcap)
    problems = []
    if not received or len(sent) != 2:
        problems.append("the board printed %d received and %d sent frames" %
                        (len(received), len(sent)))
    at = 0
    for kind, data in received:
        while at < len(frames) and frames[at] != data:
            at += 1
        if at == len(frames):
            problems.append("received frame not in the capture, in order: %s" % data[:80])
            break
        at += 1
    for data in sent:
        if data not in frames:
            problems.append("sent frame not in the capture: %s" % data[:80])
    for p in problems:
        print("check_capture: " + p)
    print("check_capture: %d frames in the capture, %d received and %d sent compared" %
          (len(frames), len(received), len(sent)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
