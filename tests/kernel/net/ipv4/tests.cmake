# CUBIC, the SACK scoreboard and the congestion states on sockets whose
# segments are kept; /proc/net/tcp over TCP's own tables.
xumel_boot_test(net_ipv4_tcp_congestion BOOTARGS "xtest=net_ipv4_tcp_cubic,net_ipv4_tcp_sack,net_ipv4_tcp_recovery,net_ipv4_tcp_recovery_lo,net_ipv4_tcp_proc ignore_loglevel"
  EXPECT "^TCP cubic registered$"
  REJECT "Badness at|Freeing alive")
# The FIB: zones, shared route attributes, rules over the tables, route
# messages, the lookup socket and /proc/net/route; addresses and the
# per-device configuration.
xumel_boot_test(net_ipv4_fib BOOTARGS "xtest=net_ipv4_fib" REJECT "Freeing alive|RTNL: assertion")
xumel_boot_test(net_ipv4_devinet BOOTARGS "xtest=net_ipv4_devinet" REJECT "Freeing alive|RTNL: assertion")
xumel_bench_test(net_ipv4_fib_bench SUITES net_ipv4_fib_bench)
# The IPv4 datapath: receive checks and local delivery, reassembly over the
# fragment-queue hash, output and fragmentation, forwarding and options.
xumel_boot_test(net_ipv4_datapath
  BOOTARGS "xtest=net_ipv4_input,net_ipv4_fragment,net_ipv4_inet_frag,net_ipv4_output,net_ipv4_forward,net_ipv4_options,net_ipv4_sockglue"
  EXPECT "^Oversized IP packet from 10\\.0\\.0\\.2\\.$" "^source route option 10\\.0\\.0\\.2 -> 10\\.0\\.0\\.1$"
  REJECT "Badness at|ip_finish_output2: No header cache")

# The route cache: input and output resolution, hooks, interning,
# collection, ageing, and its tunables and files; the inet peer store.
xumel_boot_test(net_ipv4_route BOOTARGS "xtest=net_ipv4_route"
  EXPECT "^IP route cache hash table entries: [0-9]+ \\(order: [0-9]+, [0-9]+ bytes\\)$"
         "^martian source 10\\.1\\.0\\.1 from 127\\.0\\.0\\.1, on dev xtrt[0-9]+$"
         "^ll header: ([0-9a-f]{2}:){13}[0-9a-f]{2}$"
         "^martian destination 0\\.1\\.2\\.3 from 10\\.1\\.0\\.7, dev xtrt[0-9]+$"
         "^Redirect from 10\\.2\\.0\\.254 on xtrt[0-9]+ about 10\\.2\\.0\\.254 ignored\\.$"
  REJECT "Freeing alive|RTNL: assertion")
xumel_boot_test(net_ipv4_route_peer BOOTARGS "xtest=net_ipv4_route_peer")
# The inet tables, TIME-WAIT sockets and their death row, and the
# connection socket, each suite on its own protocol record and tables.
xumel_boot_test(net_ipv4_inet BOOTARGS "xtest=net_ipv4_inet_hash,net_ipv4_inet_tw,net_ipv4_inet_csk,net_ipv4_inet_diag"
  REJECT "Badness at")
xumel_bench_test(net_ipv4_inet_bench SUITES net_ipv4_inet_bench)
xumel_bench_test(net_ipv4_tcp_input_bench SUITES net_ipv4_tcp_input_bench)
# The datapath on the wire: scapy's fragments, padding and bad frames into
# the board's eTSEC over a datagram back end; a datagram out through a
# 1000-byte MTU in fragments at multiples of 8 (tshark reads the offset in
# 8-byte units: 122 is byte 976).
set(ip_wire_pcap ${CMAKE_CURRENT_BINARY_DIR}/logs/net_ipv4_wire.pcap)
xumel_boot_test(net_ipv4_wire BOOTARGS "xtest=net_ipv4_wire"
  DTB_ARGS --etsec phy TIMEOUT 90
  RUNNER_ARGS --net dgram-feed --filter-dump ${ip_wire_pcap}
    "--feed=xtest-feed: ready=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/ip_datapath_frames.py"
    "--tshark=ip.src==10.0.3.1 && ip.id==0x0999 && ip.flags.mf==1 && ip.frag_offset==0 && ip.len==996 && ip.checksum.status==1=1"
    "--tshark=ip.src==10.0.3.1 && ip.id==0x0999 && ip.flags.mf==0 && ip.frag_offset==122 && ip.len==524 && ip.checksum.status==1=1"
  REJECT "Badness at")
xumel_bench_test(net_ipv4_bench SUITES net_ipv4_bench)
xumel_bench_test(net_ipv4_route_bench SUITES net_ipv4_route_bench)
# ARP: requests, probes and replies on test devices, arp_ignore, arp_filter,
# arp_accept, proxy ARP and its queue, solicitations, the ioctls,
# /proc/net/arp, the multicast mapping and the gratuitous request.
xumel_boot_test(net_ipv4_arp BOOTARGS "xtest=net_ipv4_arp ignore_loglevel"
  EXPECT "^trying to ucast probe in NUD_INVALID$"
  REJECT "Freeing alive|RTNL: assertion|Destroying alive neighbour|Badness at")
# TCP: the congestion registry and Reno, and transmission on sockets whose
# segments are kept instead of sent.
xumel_boot_test(net_ipv4_tcp BOOTARGS "xtest=net_ipv4_tcp_start,net_ipv4_tcp_cong,net_ipv4_tcp_output,net_ipv4_tcp_ipv4,net_ipv4_tcp_ipv4_rx,net_ipv4_tcp_calls ignore_loglevel"
  EXPECT "^TCP established hash table entries: [0-9]+ \\(order: [0-9]+, [0-9]+ bytes\\)$"
         "^TCP bind hash table entries: [0-9]+ \\(order: [0-9]+, [0-9]+ bytes\\)$"
         "^TCP: Hash tables configured \\(established [0-9]+ bind [0-9]+\\)$"
         "^TCP reno registered$" "^TCP xtcp_open already registered$"
         "^TCP xtcp_partial does not implement required ops$"
         "^TCP: drop open request from 127\\.0\\.0\\.1/40001$"
  REJECT "Badness at|Freeing alive")
# TCP's senders besides new data and its timers, on sockets whose segments
# are kept; the route metrics; segmentation offload and receive merging.
xumel_boot_test(net_ipv4_tcp_timer BOOTARGS "xtest=net_ipv4_tcp_senders,net_ipv4_tcp_timer,net_ipv4_tcp_metrics,net_ipv4_tcp_offload ignore_loglevel"
  EXPECT "^tcp_send_synack: wrong queue state$"
         "^TCP: Peer 0\\.0\\.0\\.0:80/0 unexpectedly shrunk window 1000:1100 \\(repaired\\)$"
         "^Out of socket memory$"
  REJECT "Badness at|Freeing alive")
# TCP input: header prediction, validation, ACKs and the RTT estimate, the
# receive and out-of-order queues, pruning and the states other than
# ESTABLISHED.
xumel_boot_test(net_ipv4_tcp_input BOOTARGS "xtest=net_ipv4_tcp_input ignore_loglevel"
  EXPECT "^tcp_parse_options: Illegal window scaling value 15 >14 received\\.$"
  REJECT "Badness at|Freeing alive|Leak [lsr]=")
# TCP over the loopback device between kernel sockets: a connection open,
# carrying data and closed into TIME-WAIT; a connect whose SYNs vanish.
xumel_boot_test(net_ipv4_tcp_loopback BOOTARGS "xtest=net_ipv4_tcp_loopback ignore_loglevel"
  REJECT "Badness at|Freeing alive")
# The established table sized by "thash_entries=": 1000 rounds up to 1024.
# TCP on the wire: scapy's segments to closed ports into the board's eTSEC
# over a datagram back end; tshark reads the resets (sequence 0 with the
# segment acknowledged), and finds none for port 179, an RST or a segment
# the diverter claims.
set(tcp_wire_pcap ${CMAKE_CURRENT_BINARY_DIR}/logs/net_ipv4_tcp_wire.pcap)
set(tcp_board "eth.src==52:54:00:12:34:56 && tcp")
set(tcp_rst "tcp.srcport==8181 && tcp.flags==0x014 && tcp.seq_raw==0 && tcp.hdr_len==20 && tcp.checksum.status==1")
xumel_boot_test(net_ipv4_tcp_wire BOOTARGS "xtest=net_ipv4_tcp_wire"
  DTB_ARGS --etsec phy TIMEOUT 90
  RUNNER_ARGS --net dgram-feed --filter-dump ${tcp_wire_pcap}
    "--feed=xtest-feed: ready=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/tcp_frames.py"
    "--tshark=${tcp_board} && ${tcp_rst} && tcp.dstport==40000 && tcp.ack_raw==1001=1"
    "--tshark=${tcp_board} && ${tcp_rst} && tcp.dstport==40001 && tcp.ack_raw==2002=1"
    "--tshark=${tcp_board} && ${tcp_rst} && tcp.dstport==40002 && tcp.ack_raw==3001=1"
    "--tshark=${tcp_board} && tcp.port==179=0"
    "--tshark=${tcp_board}=3"
  REJECT "Badness at")
xumel_boot_test(net_ipv4_tcp_thash BOOTARGS "xtest=net_ipv4_tcp_start thash_entries=1000"
  EXPECT "^TCP established hash table entries: 1024 \\(order: [0-9]+, 8192 bytes\\)$"
         "^TCP: Hash tables configured \\(established 1024 bind 1024\\)$")
# The AF_INET family: the protocol switch, creation and the statistics
# blocks.
xumel_boot_test(net_ipv4_af_inet BOOTARGS "xtest=net_ipv4_af_inet"
  EXPECT "^Ignoring attempt to register invalid socket type 11\\.$"
         "^Attempt to override permanent protocol 77\\.$"
         "^Attempt to unregister permanent protocol 77\\.$"
  REJECT "Badness at|Attempt to release")
# Multicast membership: device groups, socket memberships and their
# source filters through the IP-level options.
xumel_boot_test(net_ipv4_igmp BOOTARGS "xtest=net_ipv4_igmp" REJECT "RTNL: assertion|Freeing alive|Badness at")
# ICMP: requests, errors sent and received with their refusals, the rate
# limit and the diverter; raw sockets: delivery, the filter, errors;
# /proc/net/snmp's IcmpMsg lines.
xumel_boot_test(net_ipv4_icmp BOOTARGS "xtest=net_ipv4_icmp,net_ipv4_raw,net_ipv4_proc" REJECT "Freeing alive|RTNL: assertion|Badness at")
xumel_bench_test(net_ipv4_icmp_bench SUITES net_ipv4_icmp_bench)
# ICMP on the wire: scapy's requests, bursts and bad messages, and a
# datagram to a closed UDP port, into the board's eTSEC over a datagram
# back end; tshark reads the answers. The
# board keeps the host's clock, which the sender's pause is timed by.
set(icmp_wire_pcap ${CMAKE_CURRENT_BINARY_DIR}/logs/net_ipv4_icmp_wire.pcap)
set(icmp_board "eth.src==52:54:00:12:34:56 && icmp")
xumel_boot_test(net_ipv4_icmp_wire BOOTARGS "xtest=net_ipv4_icmp_wire"
  DTB_ARGS --etsec phy TIMEOUT 90
  RUNNER_ARGS --icount= --net dgram-feed --filter-dump ${icmp_wire_pcap}
    "--feed=xtest-feed: ready=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/icmp_frames.py"
    "--tshark=${icmp_board} && icmp.type==0 && icmp.ident==0x0101 && data.len==100 && icmp.checksum.status==1=1"
    "--tshark=${icmp_board} && icmp.type==0 && icmp.ident==0x0102=0"
    "--tshark=${icmp_board} && icmp.type==14 && icmp.originate_timestamp==12345678 && icmp.receive_timestamp==icmp.transmit_timestamp && icmp.receive_timestamp<86400000 && icmp.checksum.status==1=1"
    "--tshark=${icmp_board} && icmp.type==3 && icmp.code==2 && ip.dsfield==0xc0 && icmp.checksum.status==1=7"
    "--tshark=${icmp_board} && icmp.type==3 && ip.len==576=1"
    "--tshark=${icmp_board} && icmp.type==3 && icmp.code==3 && ip.dst==10.0.3.3 && udp.dstport==5999 && icmp.checksum.status==1=1"
    "--tshark=${icmp_board}=10"
  REJECT "Badness at")
# UDP and UDP-Lite: receive checks, the diverter, coverage, ICMP errors and
# the send paths through a capturing route.
xumel_boot_test(net_ipv4_udp BOOTARGS "xtest=net_ipv4_udp"
  REJECT "Badness at|Attempt to release|BUG")
xumel_bench_test(net_ipv4_udp_bench SUITES net_ipv4_udp_bench)
# UDP on the wire: scapy's datagrams into the board's eTSEC, the bad ones
# counted and dropped; the board's own sums checked by tshark (a sum of 0
# sent as 0xFFFF).
set(udp_wire_pcap ${CMAKE_CURRENT_BINARY_DIR}/logs/net_ipv4_udp_wire.pcap)
xumel_boot_test(net_ipv4_udp_wire BOOTARGS "xtest=net_ipv4_udp_wire"
  DTB_ARGS --etsec phy TIMEOUT 90
  RUNNER_ARGS --net dgram-feed --filter-dump ${udp_wire_pcap}
    "--feed=xtest-feed: ready=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/udp_frames.py"
    "--tshark=ip.src==10.0.3.1 && udp.srcport==6001 && udp.checksum==0xffff && udp.checksum.status==1=1"
    "--tshark=ip.src==10.0.3.1 && ip.proto==136 && ip.len==44=1"
  REJECT "Badness at")
# The route cache sized by "rhash_entries=", read in any base and rounded
# up to a power of two.
foreach(sizing "dec;1000;1024 \\(order: 0, 4096" "hex;0x4000;16384 \\(order: 4, 65536")
  list(GET sizing 0 form)
  list(GET sizing 1 value)
  list(GET sizing 2 line)
  xumel_boot_test(net_ipv4_start_sizing_${form} BOOTARGS "rhash_entries=${value} xtest=net_ipv4_route_peer"
    EXPECT "^IP route cache hash table entries: ${line} bytes\\)$")
endforeach()
# ARP on the wire: scapy's requests into the eTSEC's datagram back end,
# the board's answers read by tshark: a probe answered with target
# 0.0.0.0, 127.0.0.1 and 224.0.0.1 ignored, arp_ignore 1 and 8, proxy_arp
# with medium_id 0 (an address on the port's own subnet not proxied).
set(arp_wire_pcap ${CMAKE_CURRENT_BINARY_DIR}/logs/net_ipv4_arp_wire.pcap)
set(arp_reply "arp.opcode==2 && eth.src==52:54:00:12:34:56")
xumel_boot_test(net_ipv4_arp_wire BOOTARGS "xtest=net_ipv4_arp_wire"
  DTB_ARGS --etsec phy TIMEOUT 90
  RUNNER_ARGS --net dgram-feed --filter-dump ${arp_wire_pcap}
    "--feed=xtest-feed: ready=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/arp_frames.py"
    "--tshark=${arp_reply} && arp.src.proto_ipv4==10.0.3.1 && arp.dst.proto_ipv4==0.0.0.0 && arp.dst.hw_mac==52:54:00:aa:bb:02=1"
    "--tshark=${arp_reply} && (arp.src.proto_ipv4==127.0.0.1 || arp.src.proto_ipv4==224.0.0.1)=0"
    "--tshark=${arp_reply} && arp.src.proto_ipv4==10.0.4.1 && arp.dst.proto_ipv4==10.0.3.2=1"
    "--tshark=${arp_reply} && arp.src.proto_ipv4==10.0.4.1 && arp.dst.proto_ipv4==10.0.3.3=0"
    "--tshark=${arp_reply} && arp.src.proto_ipv4==10.0.3.1 && arp.dst.proto_ipv4==10.0.3.3=1"
    "--tshark=${arp_reply} && arp.dst.proto_ipv4==10.0.3.4=0"
    "--tshark=${arp_reply} && arp.src.proto_ipv4==10.0.4.9 && arp.dst.proto_ipv4==10.0.3.5 && arp.src.hw_mac==52:54:00:12:34:56=1"
    "--tshark=${arp_reply} && arp.src.proto_ipv4==10.0.3.9=0"
  REJECT "Badness at")
# ARP against QEMU's user network: 10.0.2.2 resolved to 52:55:0a:00:02:02.
xumel_boot_test(net_ipv4_arp_user BOOTARGS "xtest=net_ipv4_arp_user"
  DTB_ARGS --etsec phy TIMEOUT 60 RUNNER_ARGS --net user REJECT "Badness at")
# Boot-time IP configuration (the console's other lines may fall between
# the dots of the requests and their end). The option words and the root path as
# tables, on a boot whose gateway lies off the given network.
xumel_boot_test(net_ipv4_ipconfig
  BOOTARGS "xtest=net_ipv4_ipconfig ip=10.0.2.15::10.0.3.1:255.255.255.0::eth0:off"
  DTB_ARGS --etsec phy RUNNER_ARGS --net dgram-free
  EXPECT "^IP-Config: Gateway not on directly connected network\\.$"
  REJECT "IP-Config: Complete|Sending|Badness at")
# DHCP against the user network: a discover (dots while the link comes
# up), the offer, a request with the server and address, the
# acknowledgement; /proc/net/pnp and the device's address after it.
set(ipcfg_dhcp_pcap ${CMAKE_BINARY_DIR}/logs/net_ipv4_ipconfig_dhcp.pcap)
xumel_boot_test(net_ipv4_ipconfig_dhcp BOOTARGS "xtest=net_ipv4_ipconfig_user_dhcp ip=dhcp"
  DTB_ARGS --etsec phy
  RUNNER_ARGS --icount= --net user --filter-dump ${ipcfg_dhcp_pcap}
    "--tshark=dhcp.option.dhcp == 3 && dhcp.option.dhcp_server_id == 10.0.2.2 && dhcp.option.requested_ip_address == 10.0.2.15 && ip.dst == 255.255.255.255 && ip.flags.df == 1 && ip.ttl == 64 && udp.length == 556 && ip.checksum.status == 1=1"
    "--tshark=dhcp.option.dhcp == 5=1"
  EXPECT "^Sending DHCP requests \\." " OK$"
         "^IP-Config: Got DHCP answer from 10\\.0\\.2\\.2, my address is 10\\.0\\.2\\.15$"
         "^IP-Config: Complete:$"
         "^     device=eth0, addr=10\\.0\\.2\\.15, mask=255\\.255\\.255\\.0, gw=255\\.255\\.255\\.255,$"
  REJECT "Badness at")
# BOOTP against the user network.
xumel_boot_test(net_ipv4_ipconfig_bootp BOOTARGS "xtest=net_ipv4_ipconfig_user_bootp ip=bootp"
  DTB_ARGS --etsec phy RUNNER_ARGS --icount= --net user
  EXPECT "^Sending BOOTP requests \\." " OK$"
         "^IP-Config: Got BOOTP answer from 10\\.0\\.2\\.2, my address is 10\\.0\\.2\\.15$"
  REJECT "Badness at")
# A DHCP server of scapy's giving a gateway and name server, after replies
# the board refuses (another transaction, a fragment, a bad checksum), an
# offer with short and overrunning options, and a reply without the
# magic cookie.
xumel_boot_test(net_ipv4_ipconfig_dhcp_server BOOTARGS "xtest=net_ipv4_ipconfig_dhcp_server ip=dhcp"
  DTB_ARGS --etsec phy
  RUNNER_ARGS --icount= --net dgram-feed
    "--feed=eth0: Running with NAPI=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/dhcp_server.py"
  EXPECT "^DHCP/BOOTP: Reply not for us, op\\[2\\] xid\\[[0-9a-f]+\\]$"
         "^DHCP/BOOTP: Ignoring fragmented reply\\.$"
         "^IP-Config: Got DHCP answer from 10\\.0\\.2\\.2, my address is 10\\.0\\.2\\.15$"
         "^     device=eth0, addr=10\\.0\\.2\\.15, mask=255\\.255\\.255\\.0, gw=10\\.0\\.2\\.2,$"
         "^     host=10\\.0\\.2\\.15, domain=lab, nis-domain=\\(none\\),$"
  REJECT "mtu=|Badness at")
# A reply carrying the transaction id of the first opening, sent after the
# devices were reopened with a new one: refused as not for us; the real
# offer after it completes the configuration.
xumel_boot_test(net_ipv4_ipconfig_stale_xid BOOTARGS "xtest=net_ipv4_ipconfig ip=dhcp"
  DTB_ARGS --etsec phy TIMEOUT 150
  RUNNER_ARGS --icount= --net dgram-feed
    "--feed=eth0: Running with NAPI=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/dhcp_server.py --stale"
  EXPECT "^IP-Config: Reopening network devices\\.\\.\\.$"
         "^dhcp_server: offer with the first transaction's id xid\\[[0-9a-f]+\\]$"
         "^DHCP/BOOTP: Reply not for us, op\\[2\\] xid\\[[0-9a-f]+\\]$"
         "^IP-Config: Got DHCP answer from 10\\.0\\.2\\.2, my address is 10\\.0\\.2\\.15$"
  REJECT "Auto-configuration of network failed|Badness at")
# RARP answered by scapy (the user network has none): an answer about
# another hardware address ignored, then the board's; the class guess
# gives the netmask.
set(ipcfg_rarp_pcap ${CMAKE_BINARY_DIR}/logs/net_ipv4_ipconfig_rarp.pcap)
xumel_boot_test(net_ipv4_ipconfig_rarp BOOTARGS "xtest=net_ipv4_ipconfig_rarp ip=rarp"
  DTB_ARGS --etsec phy
  RUNNER_ARGS --icount= --net dgram-feed --filter-dump ${ipcfg_rarp_pcap}
    "--feed=eth0: Running with NAPI=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/rarp_server.py"
    "--tshark=eth.type == 0x8035 && arp.opcode == 3 && arp.src.proto_ipv4 == 0.0.0.0 && arp.dst.hw_mac == 52:54:00:12:34:56 && eth.dst == ff:ff:ff:ff:ff:ff=1"
  EXPECT "^Sending RARP requests \\." " OK$"
         "^IP-Config: Got RARP answer from 10\\.0\\.2\\.2, my address is 10\\.0\\.2\\.15$"
         "^IP-Config: Guessing netmask 255\\.0\\.0\\.0$"
  REJECT "Badness at")
# Every field given, the last "off": no request on the wire.
set(ipcfg_manual_pcap ${CMAKE_BINARY_DIR}/logs/net_ipv4_ipconfig_manual.pcap)
xumel_boot_test(net_ipv4_ipconfig_manual
  BOOTARGS "xtest=net_ipv4_ipconfig_manual ip=10.0.2.15::10.0.2.2:255.255.255.0:board:eth0:off"
  DTB_ARGS --etsec phy
  RUNNER_ARGS --icount= --net user --filter-dump ${ipcfg_manual_pcap} --tshark=bootp=0
  EXPECT "^IP-Config: Complete:$" "^     host=board, domain=, nis-domain=\\(none\\),$"
  REJECT "Sending|Badness at")
# Nobody answers: six rounds, the devices reopened once, then the failure.
# Some 80 s of board time, idle at full speed: half a minute alone, more under load.
xumel_boot_test(net_ipv4_ipconfig_timeout BOOTARGS "xtest=net_ipv4_ipconfig ip=dhcp" TIMEOUT 180
  DTB_ARGS --etsec phy RUNNER_ARGS --net dgram-free
  EXPECT "^Sending DHCP requests \\." " timed out!$"
         "^IP-Config: Reopening network devices\\.\\.\\.$"
         "^IP-Config: Auto-configuration of network failed\\.$"
  REJECT "IP-Config: Complete|Badness at")
# The IPv4 packet type's segmentation and receive merging around TCP's.
xumel_boot_test(net_ipv4_offload BOOTARGS "xtest=net_ipv4_offload" REJECT "Badness at")
