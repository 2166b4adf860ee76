#!/usr/bin/python3
"""Two boards through the spoiling relay of tests/tools/tcp_relay.py: the
sender (10.0.2.15) sends KB kilobytes to each of the receiver's (10.0.2.16)
ports, one connection per port and plan (5000 clean, 5001 drop, 5002
burst, 5003 delay, 5004 duplicate, 5005 reorder), which the receiver checks
byte for byte. Afterwards tshark reads both boards' captures:

- every retransmission the sender made is of data an earlier transmission
  of which never reached the receiver (the relay's drops, or the host's),
  except on the delay plan's connection and, beside such a loss, on the
  reorder plan's; tshark finds no spurious
  retransmission there either (a connection on which the receiver
  acknowledged nothing new for the minimum RTO before such a
  retransmission, a host too busy to run a board, is reported and not
  judged, once per run at most);
- on the drop plans the first drop's retransmission is a fast one (tshark
  names it so, or the connection took no timeout), after at least three
  duplicate ACKs for a single loss or fewer that carry SACK blocks (the
  capture is the sender's wire, not what the sender had read: a busy
  host lets ACKs pile up unread, and a receiver run late acknowledges
  several segments in one SACK), for a burst once an ACK at the hole
  carries a SACK block, and
  the receiver's ACKs carry SACK blocks;
- the duplicate plan makes the receiver send D-SACK blocks, and the
  reorder plan SACK blocks, without a retransmission;
- each SYN and SYN-ACK carries MSS, the combined SACK-permitted and
  timestamp word and window scale, in that order;
- the counters each board printed moved as the plan provokes: D-SACKs
  received and sent on the duplicate plan, fast retransmissions on the drop
  plans, and an undo (TCPDSACKUndo, TCPLossUndo or TCPSpuriousRTOs) on the
  delay plan.

With MODE "bench" the sender sends over the clean port alone and both
boards measure what the transfer costs them (tcp_wire_peer.c); the
retransmission check still holds.

Usage: tcp_wire_relay.py WORKDIR LOG KB SEED MODE RUNNER DTB_SENDER
DTB_RECEIVER -- RUNNER-ARGS... (MODE "plans" or "bench"; each board's log is
WORKDIR/sender.log and receiver.log, and LOG gets both)."""
import bisect
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools"))
import tcp_relay  # noqa: E402

work, log, kb, seed, mode, runner, dtb_s, dtb_r = sys.argv[1:9]
common = sys.argv[sys.argv.index("--") + 1:]
kb, seed = int(kb), int(seed)
PLANS = {5000: "clean", 5001: "drop", 5002: "burst", 5003: "delay", 5004: "duplicate",
         5005: "reorder"}
if mode == "bench":
    PLANS = {5000: "clean"}
SENDER, RECEIVER = "10.0.2.15", "10.0.2.16"
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


port_s, port_r = free_port(), free_port()
while port_r == port_s:
    port_r = free_port()
relay = tcp_relay.Relay(port_s, port_r, PLANS, kb * 1024 // 1448, seed)
relay_thread = threading.Thread(target=relay.run, args=(3600,), daemon=True)
relay_thread.start()
words = "tcpwire_ports=%s tcpwire_kb=%d%s" % (",".join(str(p) for p in PLANS), kb,
                                              " tcpwire_bench=1" if mode == "bench" else "")
boards = []
for name, dtb, local, remote, mac in (("sender", dtb_s, port_s, relay.port_a, "52:54:00:12:34:56"),
                                      ("receiver", dtb_r, port_r, relay.port_b, "52:54:00:12:34:57")):
    boards.append(subprocess.Popen(
        [sys.executable, runner, "--dtb", dtb, "--log", os.path.join(work, name + ".log"),
         "--net", "dgram:%d:%d" % (local, remote), "--mac", mac,
         "--filter-dump", os.path.join(work, name + ".pcap"), "--append", words] + common,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
status = 0
for name, board in zip(("sender", "receiver"), boards):
    out, _ = board.communicate()
    for line in out.decode("utf-8", "replace").splitlines():
        print("%s: %s" % (name, line))
    status |= board.returncode
relay_died = not relay_thread.is_alive()
relay.stop = True
relay_thread.join(5)
did = relay.report()
with open(os.path.join(work, "relay.json"), "w") as f:
    json.dump(did, f, indent=1)
problems = ["a board's run failed"] if status else []
if relay_died:
    problems.append("the relay stopped before the boards")


def frames(pcap):
    fields = ["frame.time_relative", "ip.src", "ip.id", "tcp.srcport", "tcp.dstport", "tcp.seq_raw", "tcp.ack_raw",
              "tcp.len", "tcp.flags.syn", "tcp.options.sack_le", "tcp.options.sack.dsack_le",
              "tcp.options", "eth.src", "_ws.expert.message"]
    # Without reassembly of the streams: a 400 MB capture takes seconds.
    cmd = ["tshark", "-n", "-r", pcap, "-o", "tcp.desegment_tcp_streams:FALSE", "--disable-protocol",
           "data", "-Y", "tcp", "-T", "fields", "-E", "separator=|"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=1200, check=True).stdout
    rows = []
    for line in out.splitlines():
        v = line.split("|")
        if len(v) < len(fields):
            continue
        t = float(v.pop(0))
        rows.append({"time": t, "src": v[0], "id": v[1], "sport": int(v[2]), "dport": int(v[3]),
                     "seq": int(v[4]), "ack": int(v[5]), "len": int(v[6]), "syn": v[7] == "1",
                     "sack": bool(v[8]), "dsack": bool(v[9]), "options": v[10].replace(":", ""),
                     "eth_src": v[11], "expert": "|".join(v[12:])})
    return rows


def key(r):
    return (r["sport"], r["dport"], r["seq"], r["len"], r["id"])


def console(name):
    try:
        return open(os.path.join(work, name + ".log")).read()
    except OSError:
        return ""


with open(log, "w") as f:
    f.write(console("sender") + console("receiver"))


def counters(text, port):
    m = re.search(r"^tcp_wire: port %d counters(.*)$" % port, text, re.M)
    return {k: int(v) for k, v in re.findall(r" (\w+) ([+-]\d+)", m.group(1))} if m else None


if not problems:
    sent = frames(os.path.join(work, "sender.pcap"))
    got = frames(os.path.join(work, "receiver.pcap"))
    arrived = {key(r) for r in got if r["src"] == SENDER and r["len"]}
    sender_text, receiver_text = console("sender"), console("receiver")
    stalled = []
    # Each board sends from an Ethernet address of its own.
    macs = {ip: sorted({r["eth_src"] for r in sent if r["src"] == ip}) for ip in (SENDER, RECEIVER)}
    if any(len(m) != 1 for m in macs.values()) or macs[SENDER] == macs[RECEIVER]:
        problems.append("the boards' Ethernet sources: %s" % macs)
    # Both ends offer every option: each SYN and SYN-ACK carries MSS, the
    # SACK-permitted and timestamp word, and window scale, 20 bytes.
    syns = [r for r in sent if r["syn"]]
    for r in syns:
        if not re.fullmatch(r"0204....0402080a.{16}010303(0[0-9a-e])", r["options"]):
            problems.append("SYN %s:%d options %s" % (r["src"], r["sport"], r["options"]))
    if len(syns) < 2 * len(PLANS):
        problems.append("%d SYNs and SYN-ACKs in the sender's capture" % len(syns))
    for port, plan in PLANS.items():
        data = [r for r in sent if r["src"] == SENDER and r["dport"] == port and r["len"]]
        acks = [r for r in got if r["src"] == RECEIVER and r["sport"] == port]
        if not data:
            problems.append("port %d (%s): no data in the sender's capture" % (port, plan))
            continue
        # The receiver's frames that acknowledged new data: each restarts the
        # sender's retransmission timer, where a duplicate ACK or a window
        # update does not.
        heard, acked = [], None
        for r in sent:
            if r["src"] == RECEIVER and r["sport"] == port and not r["syn"]:
                if acked is None or 0 < ((r["ack"] - acked) & 0xffffffff) < 0x80000000:
                    heard.append(r["time"])
                    acked = r["ack"]
        base = data[0]["seq"]
        conn = did.get("%d-%d" % (data[0]["sport"], port), {})
        dropped = conn.get("dropped") or [[None]]
        end, lost, retrans, unjustified, first = 0, [], 0, [], None
        planned = {seq for seq, *_ in dropped}
        host_lost, host_lost_first = 0, 0
        for i, r in enumerate(data):
            lo = (r["seq"] - base) & 0xffffffff
            hi = lo + r["len"]
            if lo < end:
                retrans += 1
                # Some earlier transmission of these bytes never arrived.
                j = bisect.bisect_left(lost, (lo, -1))
                justified = any(a < hi and lo < b for a, b in lost[max(0, j - 8):j + 8])
                if not justified:
                    # How long the receiver had acknowledged nothing new: a
                    # timeout's retransmission after the minimum RTO of that
                    # answers a stalled path (a busy host), not a fault.
                    j = bisect.bisect_left(heard, r["time"])
                    silent = r["time"] - heard[j - 1] if j else r["time"]
                    unjustified.append((lo, silent))
                if first is None and r["seq"] == dropped[0][0]:
                    first, host_lost_first = r, host_lost
            end = max(end, hi)
            if key(r) not in arrived:
                bisect.insort(lost, (lo, hi))
                host_lost += r["seq"] not in planned
        spurious = sum("spurious retransmission" in r["expert"] for r in data)
        c_s, c_r = counters(sender_text, port), counters(receiver_text, port)
        if c_s is None or c_r is None:
            problems.append("port %d (%s): no counters printed" % (port, plan))
            continue
        name = "port %d (%s)" % (port, plan)
        stall = max((silent for _, silent in unjustified), default=0)
        if plan == "reorder" and unjustified and lost:
            # Beside a real loss the forward-ACK count takes a segment held
            # back for a lost one: reported, not judged.
            print("tcp_wire_relay: %s: %d retransmissions of reordered data beside %d losses" % (
                name, len(unjustified), len(lost)))
        elif plan != "delay" and stall >= 0.2:
            stalled.append(port)
            print("tcp_wire_relay: %s: the receiver acknowledged nothing new for %d ms before a retransmission "
                  "of data that had arrived: a stalled path, its retransmissions not judged" % (
                      name, stall * 1000))
            # Nor tshark's spurious ones: the wire is captured before the
            # board reads it, so at a stall's end the receiver's ACK can come
            # in just before the timeout's retransmission goes out.
        elif plan != "delay":
            if unjustified:
                problems.append("%s: %d retransmissions of data that had arrived (first at offset %d, "
                                "%d ms after the receiver's last new acknowledgment)" % (
                                    name, len(unjustified), unjustified[0][0], unjustified[0][1] * 1000))
            if spurious:
                problems.append("%s: tshark finds %d spurious retransmissions" % (name, spurious))
        if plan in ("drop", "burst"):
            if not conn.get("dropped"):
                problems.append("%s: the relay dropped nothing" % name)
            if first is None:
                problems.append("%s: no retransmission of the relay's first drop" % name)
            elif host_lost_first:
                # The host lost a segment before: its recovery may be under
                # way when the relay's drop is found.
                print("tcp_wire_relay: %s: the host lost %d segments before the first drop's "
                      "retransmission: its trigger not judged" % (name, host_lost_first))
            else:
                # ACKs at the sender, up to the first retransmission, asking for its bytes.
                upto = sent.index(first)
                dups = sum(1 for r in sent[:upto] if r["src"] == RECEIVER and r["sport"] == port
                           and not r["len"] and r["ack"] == first["seq"]) - 1
                # A single loss waits for three duplicates, or fewer whose
                # SACK blocks take the forward-ACK count past the threshold;
                # for a burst the first ACK that reaches the hole with a SACK
                # block does. The capture shows the ACKs that reached the
                # sender's wire, not those it had read.
                sacked = any(r["src"] == RECEIVER and r["sport"] == port and r["sack"]
                             and r["ack"] == first["seq"] for r in sent[:upto])
                fast = "fast retransmission" in first["expert"] or c_s.get("TCPTimeouts", 0) == 0
                if plan == "drop" and (not fast or dups < 1 or dups < 3 and not sacked):
                    problems.append("%s: first retransmission after %d duplicate ACKs (%s)" % (
                        name, dups, first["expert"] or "not a fast one"))
                if plan == "burst" and not sacked:
                    problems.append("%s: first retransmission before any SACK of the hole" % name)
            if not any(r["sack"] for r in acks):
                problems.append("%s: no SACK block in the receiver's ACKs" % name)
            if c_s.get("TCPFastRetrans", 0) <= 0:
                problems.append("%s: TCPFastRetrans did not move" % name)
        if plan == "duplicate":
            if not any(r["dsack"] for r in acks):
                problems.append("%s: no D-SACK block in the receiver's ACKs" % name)
            if c_r.get("TCPDSACKOldSent", 0) <= 0 or c_s.get("TCPDSACKRecv", 0) <= 0:
                problems.append("%s: D-SACK counters %s / %s" % (name, c_s, c_r))
        if plan == "reorder" and not any(r["sack"] for r in acks):
            problems.append("%s: no SACK block in the receiver's ACKs" % name)
        if plan == "delay":
            undo = sum(c_s.get(k, 0) for k in ("TCPDSACKUndo", "TCPLossUndo", "TCPSpuriousRTOs"))
            if undo <= 0:
                problems.append("%s: no undo counted: %s" % (name, c_s))
        print("tcp_wire_relay: %s: %d segments, %d retransmitted, %d lost, relay %s, sender %s, "
              "receiver %s" % (name, len(data), retrans, len(lost),
                               {k: (len(v) if isinstance(v, list) else v)
                                for k, v in did.get("%d-%d" % (data[0]["sport"], port), {}).items()},
                               c_s, c_r))
    if len(stalled) > 1:
        problems.append("the path stalled on %d connections (ports %s)" % (len(stalled), stalled))
for p in problems:
    print("tcp_wire_relay: " + p)
print("tcp_wire_relay: %s" % ("FAILED" if problems else "passed"))
sys.exit(1 if problems else 0)
