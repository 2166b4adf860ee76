# The packet-hook framework: order, verdicts, interrupted registration,
# writable heads, the queueing and logging files.
xumel_boot_test(net_nf_hooks BOOTARGS "xtest=net_nf_hooks")
xumel_bench_test(net_nf_hooks_bench SUITES net_nf_hooks_bench)
# The connection table: sizing from memory and from "nf_conntrack.hashsize",
# early drop, confirmation, refresh, the dying list, resize and flush.
xumel_boot_test(net_nf_conntrack BOOTARGS "xtest=net_nf_conntrack" MEMORY 64M
  INITRD_ADDR 0x03000000
  ONCE "^nf_conntrack version 0\\.5\\.0 \\(1024 buckets, 4096 max\\)$"
       "^nf_conntrack: table full, dropping packet\\.$")
xumel_boot_test(net_nf_conntrack_hashsize BOOTARGS "xtest=net_nf_conntrack nf_conntrack.hashsize=3000"
  ONCE "^nf_conntrack version 0\\.5\\.0 \\(3000 buckets, 24000 max\\)$")
# Tracking of a packet over a test family's tracker; the tracker registry
# and the generic trackers.
xumel_boot_test(net_nf_conntrack_proto BOOTARGS "xtest=net_nf_conntrack_proto")
# Expectations, helpers and the TFTP helper; its ports parameter.
xumel_boot_test(net_nf_conntrack_expect BOOTARGS "xtest=net_nf_conntrack_expect"
  EXPECT "^nf_conntrack: expectation table full$")
xumel_boot_test(net_nf_tftp_ports BOOTARGS "xtest=net_nf_tftp_ports nf_conntrack_tftp.ports=69,6969")
# The rule-table registry: lookups, the checks and their messages, the
# port matches, tables and their rule sets, the /proc/net listings.
xumel_boot_test(net_nf_x_tables BOOTARGS "xtest=net_nf_x_tables"
  ONCE "^ip_tables: udp match: invalid size 16 != 24$"
       "^ip_tables: XTPOST target: used from hooks PREROUTING/OUTPUT, but only usable from POSTROUTING$"
       "^ip_tables: XTPOST target: only valid in xtnat table, not xtfilter$"
  EXPECT "^ip_tables: udp match: only valid for protocol 17$")
# The UDP tracker, accounting and connection extensions.
xumel_boot_test(net_nf_conntrack_udp BOOTARGS "xtest=net_nf_conntrack_udp,net_nf_conntrack_extend")
# Packet logging and queueing over the test logger and queue handler: the
# registries, the /proc files and binding sysctls, the trace of a rule
# walk, queued packets given back with each verdict, offload segments.
xumel_boot_test(net_nf_log_queue BOOTARGS "xtest=net_nf_log_queue"
  REJECT "Badness at")
# The TCP tracker over segments tracked at pre-routing, the test logger
# bound: handshake, scaling, the four out-of-window reasons, pick-up on and
# off, resets, an out-of-step SYN-ACK, TIME_WAIT, the timeout caps, bad
# headers and flags, options cut off by the header's end; then a
# namespace's /proc/net/nf_conntrack lines, statistics and settings.
xumel_boot_test(net_nf_conntrack_tcp BOOTARGS "xtest=net_nf_conntrack_tcp,net_nf_conntrack_proc"
  REJECT "Badness at")
# The TCP tracker on a router board: scapy's segments forwarded between a
# client and a server behind a gateway on the link, the test logger bound
# (its lines as "xtest-log:"): the four out-of-window reasons, scale 15 as
# 14, a picked-up connection, an invalid RST, an out-of-step SYN-ACK
# (dropped: tshark finds it not forwarded), three retransmissions, bad
# flags and a header past its segment (untracked, forwarded); then, with
# loose pick-up off, a bare ACK of no connection (untracked, forwarded).
set(nf_tcp_wire_pcap ${CMAKE_CURRENT_BINARY_DIR}/logs/net_nf_conntrack_tcp_wire.pcap)
set(nf_tcp_board "eth.src==52:54:00:12:34:56 && tcp")
xumel_boot_test(net_nf_conntrack_tcp_wire BOOTARGS "xtest=net_nf_conntrack_tcp_wire"
  DTB_ARGS --etsec phy TIMEOUT 90
  RUNNER_ARGS --net dgram-feed --filter-dump ${nf_tcp_wire_pcap}
    "--feed=xtest-feed: ready=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/tcp_track_frames.py"
    "--tshark=${nf_tcp_board} && tcp.dstport==41004 && tcp.flags==0x012 && tcp.seq_raw==70000=0"
    "--tshark=${nf_tcp_board} && tcp.dstport==41001 && tcp.flags==0x012=1"
    "--tshark=${nf_tcp_board} && tcp.srcport==41003 && tcp.flags==0x004=1"
    "--tshark=${nf_tcp_board} && tcp.srcport==41000 && tcp.seq_raw==2102 && tcp.len==1=1"
    "--tshark=${nf_tcp_board} && tcp.srcport==41006 && tcp.flags==0x003=1"
    "--tshark=${nf_tcp_board} && tcp.srcport==41008 && tcp.flags==0x010=1"
  ONCE "^xtest-log: nf_ct_tcp: SEQ is over the upper bound \\(over the window of the receiver\\) "
       "^xtest-log: nf_ct_tcp: SEQ is under the lower bound \\(already ACKed data retransmitted\\) "
       "^xtest-log: nf_ct_tcp: ACK is over the upper bound \\(ACKed data not seen yet\\) "
       "^xtest-log: nf_ct_tcp: ACK is under the lower bound \\(possible overly delayed ACK\\) "
       "^xtest-log: nf_ct_tcp: invalid RST "
       "^xtest-log: nf_ct_tcp: invalid packet ignored "
       "^xtest-log: nf_ct_tcp: killing out of sync session "
       "^xtest-log: nf_ct_tcp: invalid TCP flag combination "
       "^xtest-log: nf_ct_tcp: truncated/malformed packet "
  REJECT "Badness at")
