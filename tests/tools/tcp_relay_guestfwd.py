#!/usr/bin/env python3
"""One guest connection of the user network's guestfwd, spawned by QEMU
with the connection on its standard input and output: relays it to a new
connection to 127.0.0.1:PORT until both sides have ended (the user
network's own guestfwd to a host port keeps one connection for the whole
run, so a second guest connection would find it closed).

Usage: tcp_relay_guestfwd.py PORT"""
import os
import select
import socket
import sys

peer = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
peer.settimeout(None)
guest = socket.socket(fileno=os.dup(0))
open_ends = {guest: peer, peer: guest}
while open_ends:
    ready, _, _ = select.select(list(open_ends), [], [], 300)
    if not ready:
        break
    for s in ready:
        try:
            data = s.recv(1 << 16)
        except OSError:
            data = b""
        other = open_ends[s]
        if data:
            other.sendall(data)
            continue
        # This side ended: pass the end on, stop reading it.
        try:
            other.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        del open_ends[s]
