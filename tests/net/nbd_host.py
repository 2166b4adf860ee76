#!/usr/bin/python3
"""The network block device against the host's nbd-server: an ext2 image
made by mke2fs (a short text and a 300 KB pattern) served on a free port
of 127.0.0.1, which the board reaches as 10.0.2.100:10809 through the
restricted user network's forward. The board's session attaches it with
xnbd, mounts it, reads both files, writes a text and a copy of the
pattern, unmounts and asks the server to disconnect. Afterwards e2fsck -fn must pass on the
image and debugfs must find what the board wrote.

With --read-bench the image is 32 MB whose every 512-byte sector begins
with its number, and three more forwards, 10.0.2.100:10810 to 10812,
reach python3 servers here that each send the same bytes over one TCP
connection once the board has sent them one byte; the board's own program
times both (no session is added).

Usage: nbd_host.py [--read-bench] WORKDIR RUNNER RUNNER-ARGS... (the
session and the forwards are added). Bounded by the runner's time-out."""
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

bench = sys.argv[1] == "--read-bench"
if bench:
    del sys.argv[1]
work, runner, args = sys.argv[1], sys.argv[2], sys.argv[3:]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(os.path.join(work, "root"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def serve_stream(listener, data):
    """One connection: a byte from the board, then data, then the close."""
    listener.settimeout(120)
    try:
        conn, _ = listener.accept()
        conn.settimeout(120)
        if conn.recv(1):
            conn.sendall(data)
        conn.close()
    except OSError:
        pass
    listener.close()


def ext2_image():
    """The ext2 image and the session that uses it."""
    pattern = bytes((i * 31 + i // 1024) & 0xff for i in range(300 * 1024))
    with open(os.path.join(work, "root", "hello.txt"), "w") as f:
        f.write("hello over nbd\n")
    with open(os.path.join(work, "root", "pattern.bin"), "wb") as f:
        f.write(pattern)
    image = os.path.join(work, "ext2.img")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", os.path.join(work, "root"), image,
                    "4096"], check=True)
    digest = hashlib.md5(pattern).hexdigest()
    session = os.path.join(work, "nbd.session")
    with open(session, "w") as f:
        f.write("""== nbd_attach
$ xnbd 10.0.2.100 10809 /dev/nbd0 export; echo attached $?
/dev/nbd0: 4194304 bytes
attached 0
$ cat /sys/block/nbd0/size
8192
$ mount -t ext2 /dev/nbd0 /mnt; echo mounted $?
mounted 0
$ cat /mnt/hello.txt
hello over nbd
$ md5sum /mnt/pattern.bin
%s  /mnt/pattern.bin

== nbd_write
$ echo "written by the board" > /mnt/new.txt; cp /mnt/pattern.bin /mnt/copy.bin; umount /mnt; echo unmounted $?
unmounted 0
$ xnbd -d /dev/nbd0; echo detached $?
nbd0: NBD_DISCONNECT
detached 0
""" % digest)
    return image, digest, session


def listening(port):
    """Whether the host has a listener on 127.0.0.1:port (without using up
    the server's connection: run in the foreground, it serves one)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                return True
    return False


if bench:
    image = os.path.join(work, "read.img")
    data = b"".join(struct.pack(">I", n) + bytes(508) for n in range(32 * 2048))
    with open(image, "wb") as f:
        f.write(data)
    extra = []
    for n in range(3):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        threading.Thread(target=serve_stream, args=(listener, data), daemon=True).start()
        extra += ["--guestfwd", "10.0.2.100:%d-%d" % (10810 + n, listener.getsockname()[1])]
else:
    image, digest, session = ext2_image()
    extra = ["--session", session]

port = free_port()
config = os.path.join(work, "nbd.conf")
with open(config, "w") as f:
    f.write("[generic]\nlistenaddr = 127.0.0.1\nport = %d\n[export]\nexportname = %s\n" % (port, image))
server = subprocess.Popen(["nbd-server", "-d", "-C", config], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
for _ in range(100):
    if listening(port):
        break
    time.sleep(0.05)
status = subprocess.run([sys.executable, runner] + args +
                        ["--guestfwd", "10.0.2.100:10809-%d" % port] + extra).returncode
server.kill()
server.wait()
problems = []
if status:
    problems.append("the board's run failed")
if not bench:
    fsck = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    if fsck.returncode:
        problems.append("e2fsck -fn: %d\n%s" % (fsck.returncode, fsck.stdout))

    def debugfs_cat(name):
        return subprocess.run(["debugfs", "-R", "cat /" + name, image], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout

    if debugfs_cat("new.txt") != b"written by the board\n":
        problems.append("new.txt not as written")
    if hashlib.md5(debugfs_cat("copy.bin")).hexdigest() != digest:
        problems.append("copy.bin differs from the pattern")
for p in problems:
    print("nbd_host: " + p)
print("nbd_host: %s" % ("FAILED" if problems else "passed"))
sys.exit(1 if problems else 0)
