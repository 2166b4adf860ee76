# netstat at the product image's shell lists a TCP listener from
# /proc/net/tcp, whose lines are 150 bytes.
xumel_boot_test(user_net_ipv4_tcp_proc IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  RUNNER_ARGS --session ${XUMEL_USER_TESTS}/net/ipv4/tcp_proc.session)
# IPv4 over routing netlink from a real socket; AF_INET sockets without
# socket types ask for their modules twice.
xumel_user_program(net/ipv4/inet_netlink_test)
target_include_directories(user-net-ipv4-inet_netlink_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_ipv4_netlink PROGRAMS net/ipv4/inet_netlink_test
  FILES sbin/modprobe=user-xtest-modprobe
  EXPECT "xtest-modprobe: -q -- net-pf-2-proto-0-type-5" "xtest-modprobe: -q -- net-pf-2-proto-0$"
         "xtest-modprobe: -q -- net-pf-2-proto-17-type-1" "xtest-modprobe: -q -- net-pf-2-proto-17$"
  REJECT "Badness at|RTNL: assertion")
# The route cache's tunables, its flush and its /proc files from user space.
xumel_user_program(net/ipv4/route_test)
xumel_user_test(user_net_ipv4_route PROGRAMS net/ipv4/route_test)
# Raw sockets over the loopback device: header inclusion, the ICMP filter,
# the destination's family, EMSGSIZE with its queued error, the ioctls,
# binding and /proc/net/raw.
xumel_user_program(net/ipv4/raw_test)
xumel_user_test(user_net_ipv4_raw PROGRAMS net/ipv4/raw_test
  EXPECT "^raw_test forgot to set AF_INET in raw sendmsg\\. Fix it!$"
  REJECT "Badness at")
# UDP and UDP-Lite sockets over the loopback device: scoring, corking,
# UDP-Lite coverage, refusals, ioctls, /proc/net/udp and the statistics
# files.
xumel_user_program(net/ipv4/udp_test)
xumel_user_test(user_net_ipv4_udp PROGRAMS net/ipv4/udp_test REJECT "Badness at|Attempt to release")
# nc and netstat at the product image's shell: a datagram over the
# loopback device to a listener that netstat and /proc/net/udp show.
xumel_boot_test(user_net_ipv4_udp_nc IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  RUNNER_ARGS --session ${XUMEL_USER_TESTS}/net/ipv4/udp_nc.session)
# ifconfig, route, arp and tftp at the product image's shell over the user
# network: the address and route ioctls with their refusals, the ARP table
# against /proc/net/arp, and a file from the network's TFTP server, which
# serves a copy of the README.
set(ipv4_tftp_dir ${CMAKE_BINARY_DIR}/tftp-ifconfig)
configure_file(${CMAKE_SOURCE_DIR}/README.md ${ipv4_tftp_dir}/README COPYONLY)
xumel_boot_test(user_net_ipv4_ifconfig IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  DTB_ARGS --etsec phy RUNNER_ARGS --icount= --net user --tftp ${ipv4_tftp_dir}
  --session ${XUMEL_USER_TESTS}/net/ipv4/ifconfig.session)
# The IPv4 settings: every default, the bounds, the port range by number
# and each namespace's own entries.
xumel_user_program(net/ipv4/sysctl_test)
xumel_user_test(user_net_ipv4_sysctl PROGRAMS net/ipv4/sysctl_test)
# TCP sockets before a connection: binding and its refusals, listening,
# poll, shutdown, the ioctls, the calls' refusals and the SOL_TCP options.
xumel_user_program(net/ipv4/tcp_calls_test)
xumel_user_test(user_net_ipv4_tcp_calls PROGRAMS net/ipv4/tcp_calls_test REJECT "Badness at|Attempt to release")
# Socket diagnostics on TCP listeners over netlink protocol 4; a request
# type without a handler asks for its module once.
xumel_user_program(net/ipv4/inet_diag_test)
target_include_directories(user-net-ipv4-inet_diag_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_ipv4_inet_diag PROGRAMS net/ipv4/inet_diag_test
  FILES sbin/modprobe=user-xtest-modprobe
  EXPECT "xtest-modprobe: -q -- net-pf-16-proto-4-type-19$"
  REJECT "Badness at|did not fit")
# A socket-diagnostics listener dump, per socket listed.
xumel_user_program(net/ipv4/inet_diag_bench)
target_include_directories(user-net-ipv4-inet_diag_bench PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_ipv4_inet_diag_bench PROGRAMS net/ipv4/inet_diag_bench
  LABELS bench EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
# Multicast between two boards configured at boot ("ip="): one joins
# 239.1.1.1 and receives the other's datagrams; neither capture holds IGMP.
xumel_user_program(net/ipv4/mcast_peer)
xumel_initramfs(test-user_net_ipv4_mcast DIRS dev:0755 proc:0555 sys:0555 tmp:1777
  FILES init=user-xtest-init xtest/net/ipv4/mcast_peer=user-net-ipv4-mcast_peer)
foreach(board a b)
  if(board STREQUAL "a")
    set(mcast_ip "ip=10.0.2.15:::255.255.255.0:a:eth0:off")
    set(mcast_mac "")
  else()
    set(mcast_ip "ip=10.0.2.16:::255.255.255.0:b:eth0:off")
    set(mcast_mac --mac 52:54:00:12:34:57)
  endif()
  xumel_dtb(test-user_net_ipv4_mcast_${board} "console=ttyS0,115200 xuser=net/ipv4/mcast_peer ${mcast_ip}"
    --memory 0x10000000 --etsec phy ${mcast_mac}
    INITRD ${XUMEL_INITRAMFS_test-user_net_ipv4_mcast} INITRD_ADDR ${XUMEL_INITRD_ADDR})
endforeach()
set(mcast_pcap ${CMAKE_BINARY_DIR}/logs/user_net_ipv4_mcast.pcap)
add_test(NAME user_net_ipv4_mcast COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/tests/net/two_boards.py ${XUMEL_RUNNER}
  ${CMAKE_BINARY_DIR}/dts/test-user_net_ipv4_mcast_a.dtb ${CMAKE_BINARY_DIR}/logs/user_net_ipv4_mcast_a.log
  ${CMAKE_BINARY_DIR}/dts/test-user_net_ipv4_mcast_b.dtb ${CMAKE_BINARY_DIR}/logs/user_net_ipv4_mcast_b.log --
  --kernel $<TARGET_FILE:xumel-test> --bdinfo ${BDINFO} --memory 256M --timeout 60 --icount=
  --load ${XUMEL_INITRAMFS_test-user_net_ipv4_mcast}@${XUMEL_INITRD_ADDR}
  --stop-on "^(Power down|System halted)\\.\r?$" --filter-dump ${mcast_pcap}
  --tshark=igmp=0 "--tshark=ip.dst == 239.1.1.1 && udp.dstport == 5000=>=10"
  --reject "Badness at")
set_tests_properties(user_net_ipv4_mcast PROPERTIES TIMEOUT 90)
# TCP connections over the loopback device: connect and accept, refusal,
# peeking and urgent data, closes and resets, splice and sendfile, the
# options of a connection and 4 MB checked byte for byte.
xumel_user_program(net/ipv4/tcp_stream_test)
xumel_user_test(user_net_ipv4_tcp_stream PROGRAMS net/ipv4/tcp_stream_test TIMEOUT 120 REJECT "Badness at|Attempt to release")
# nc at the product image's shell: a line over a TCP connection on the
# loopback device.
xumel_boot_test(user_net_ipv4_tcp_nc IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  RUNNER_ARGS --session ${XUMEL_USER_TESTS}/net/ipv4/tcp_nc.session)
# The rule-table socket options on the test image's table "xtfilter":
# information, rules with counters, replace, added counters, revisions,
# per-rule deltas, lengths that would wrap 32 bits, the capability; the
# rule command xrule over the same table, and the NAT rules the "nat"
# table refuses through it (old rules kept).
xumel_user_program(net/ipv4/ip_tables_sockopt_test)
target_include_directories(user-net-ipv4-ip_tables_sockopt_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_ipv4_ip_tables_sockopt PROGRAMS net/ipv4/ip_tables_sockopt_test
  SUITES net_nf_sockopt_table FILES usr/sbin/xrule=user-usr-xrule
  EXPECT "^SNAT: multiple ranges no longer supported$"
         "^ip_tables: SNAT target: used from hooks PREROUTING, but only usable from POSTROUTING$"
         "^ip_tables: DNAT target: used from hooks POSTROUTING, but only usable from PREROUTING/OUTPUT$"
  REJECT "Badness at")
# Product boards on datagram links, configured at boot ("ip="), each typing
# its own table (two_boards.py). Two boards: each pings the other and
# sends it datagrams with nc -u. Three: B routes between A's link and C's;
# from A, ping, traceroute, a fragmented ping, fragmentation needed and a
# redirect across it.
set(boards_ipv4 "ip=10.0.2.15:::255.255.255.0:a:eth0:off" "ip=10.0.2.16:::255.255.255.0:b:eth0:off"
    "ip=10.0.2.15::10.0.2.1:255.255.255.0:a:eth0:off" "ip=10.0.2.1:::255.255.255.0:b:eth0:off"
    "ip=10.0.3.15::10.0.3.1:255.255.255.0:c:eth0:off")
set(boards_names udp_boards_a udp_boards_b router_boards_a router_boards_b router_boards_c)
set(boards_macs 56 57 56 57 58)
foreach(i RANGE 4)
  list(GET boards_ipv4 ${i} ip)
  list(GET boards_names ${i} name)
  list(GET boards_macs ${i} mac)
  set(ports)
  if(name STREQUAL "router_boards_b")
    set(ports --etsec-ports 2)
  endif()
  xumel_dtb(test-user_net_ipv4_${name} "console=ttyS0,115200 ${XUMEL_PRODUCT_BOOTARGS} ${ip}"
    --memory 0x10000000 --etsec phy ${ports} --mac 52:54:00:12:34:${mac}
    INITRD ${XUMEL_PRODUCT_INITRAMFS} INITRD_ADDR ${XUMEL_INITRD_ADDR})
endforeach()
set(boards_udp_boards a b)
set(boards_udp_boards_session udp_boards.session)
set(boards_router_boards a b c)
set(boards_router_boards_session router_boards_{board}.session)
foreach(test udp_boards router_boards)
  set(trees)
  foreach(board ${boards_${test}})
    list(APPEND trees ${CMAKE_BINARY_DIR}/dts/test-user_net_ipv4_${test}_${board}.dtb
      ${CMAKE_BINARY_DIR}/logs/user_net_ipv4_${test}_${board}.log)
  endforeach()
  add_test(NAME user_net_ipv4_${test} COMMAND ${Python3_EXECUTABLE}
    ${CMAKE_SOURCE_DIR}/tests/net/two_boards.py ${XUMEL_RUNNER} ${trees} --
    --kernel $<TARGET_FILE:xumel> --bdinfo ${BDINFO} --memory 256M --timeout 120 --icount=
    --load ${XUMEL_PRODUCT_INITRAMFS}@${XUMEL_INITRD_ADDR}
    --session ${XUMEL_USER_TESTS}/net/ipv4/${boards_${test}_session} --reject "Badness at")
  set_tests_properties(user_net_ipv4_${test} PROPERTIES TIMEOUT 150)
endforeach()
# TCP against the user network's own stack: 16 MB each way between host
# clients on 127.0.0.1 and the product board's nc and httpd through the
# forward, and the board's wget fetching and posting through guestfwd,
# each checked by sha256; tshark reads the options of every SYN and SYN-ACK
# the board sent and its data segments' timestamps. Then root's password
# is set at the console and a telnet client logs in through the forward,
# its session ESTABLISHED in netstat -tn.
add_test(NAME user_net_ipv4_tcp_wire_host COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/tests/user/net/ipv4/tcp_wire_host.py ${CMAKE_BINARY_DIR}/tcp_wire_host ${XUMEL_RUNNER}
  --kernel $<TARGET_FILE:xumel> --dtb ${CMAKE_BINARY_DIR}/dts/board.dtb --bdinfo ${BDINFO}
  --load ${XUMEL_PRODUCT_INITRAMFS}@${XUMEL_INITRD_ADDR} --timeout 120 --net user --icount=
  --pflash ${CMAKE_BINARY_DIR}/flash/user_net_ipv4_tcp_wire_host.img --pflash-seed ${XUMEL_FLASH_PRODUCT}
  --log ${CMAKE_BINARY_DIR}/logs/user_net_ipv4_tcp_wire_host.log)
set_tests_properties(user_net_ipv4_tcp_wire_host PROPERTIES TIMEOUT 200)
# TCP between two boards through a relay on 127.0.0.1 that spoils the
# sender's data after a seeded plan per port (clean, drop, burst, delay,
# duplicate, reorder): 4 MB per plan checked byte for byte by the
# receiver, tshark's reading of both captures against what the relay did
# and the counters each board moved (64 MB per plan under the label soak);
# and the bulk transfer's cost per KB on each board under -icount with
# sleep on (label bench).
xumel_user_program(net/ipv4/tcp_wire_peer)
xumel_initramfs(test-user_net_ipv4_tcp_wire DIRS dev:0755 proc:0555 sys:0555 tmp:1777
  FILES init=user-xtest-init xtest/net/ipv4/tcp_wire_peer=user-net-ipv4-tcp_wire_peer)
# Each board's port has the address tcp_wire_relay.py gives its device.
foreach(board sender receiver)
  if(board STREQUAL "sender")
    set(tcp_wire_ip "ip=10.0.2.15:::255.255.255.0:s:eth0:off")
    set(tcp_wire_mac 52:54:00:12:34:56)
  else()
    set(tcp_wire_ip "ip=10.0.2.16:::255.255.255.0:r:eth0:off")
    set(tcp_wire_mac 52:54:00:12:34:57)
  endif()
  xumel_dtb(test-user_net_ipv4_tcp_wire_${board} "console=ttyS0,115200 xuser=net/ipv4/tcp_wire_peer ${tcp_wire_ip}"
    --memory 0x10000000 --etsec phy --mac ${tcp_wire_mac}
    INITRD ${XUMEL_INITRAMFS_test-user_net_ipv4_tcp_wire} INITRD_ADDR ${XUMEL_INITRD_ADDR})
endforeach()
foreach(run relay relay_soak bench)
  set(tcp_wire_mode plans)
  set(tcp_wire_icount --icount=)
  if(run STREQUAL "relay")
    set(tcp_wire_kb 4096)
    set(tcp_wire_timeout 180)
  elseif(run STREQUAL "relay_soak")
    set(tcp_wire_kb 65536)
    set(tcp_wire_timeout 1200)
  else()
    set(tcp_wire_kb 16384)
    set(tcp_wire_timeout 180)
    set(tcp_wire_mode bench)
    set(tcp_wire_icount --icount=shift=0,sleep=on)
  endif()
  add_test(NAME user_net_ipv4_tcp_wire_${run} COMMAND ${Python3_EXECUTABLE}
    ${CMAKE_SOURCE_DIR}/tests/user/net/ipv4/tcp_wire_relay.py ${CMAKE_BINARY_DIR}/tcp_wire_${run}
    ${CMAKE_BINARY_DIR}/logs/user_net_ipv4_tcp_wire_${run}.log ${tcp_wire_kb} 70 ${tcp_wire_mode}
    ${XUMEL_RUNNER} ${CMAKE_BINARY_DIR}/dts/test-user_net_ipv4_tcp_wire_sender.dtb
    ${CMAKE_BINARY_DIR}/dts/test-user_net_ipv4_tcp_wire_receiver.dtb --
    --kernel $<TARGET_FILE:xumel-test> --bdinfo ${BDINFO} --memory 256M --timeout ${tcp_wire_timeout}
    ${tcp_wire_icount} --load ${XUMEL_INITRAMFS_test-user_net_ipv4_tcp_wire}@${XUMEL_INITRD_ADDR}
    --stop-on "^(Power down|System halted)\\.\r?$" --reject "Badness at|retrans_out leaked")
  math(EXPR tcp_wire_ctest "${tcp_wire_timeout} + 120")
  set_tests_properties(user_net_ipv4_tcp_wire_${run} PROPERTIES TIMEOUT ${tcp_wire_ctest})
endforeach()
set_tests_properties(user_net_ipv4_tcp_wire_relay_soak PROPERTIES LABELS soak)
set_tests_properties(user_net_ipv4_tcp_wire_bench PROPERTIES LABELS bench)
# netstat -tn and /proc/net/tcp at the product shell with sockets of the
# loopback device held by tcp_wire_states: a listener's pending request,
# established connections and TIME-WAIT in 150-byte lines, the TIME-WAIT
# socket taken over by a newer SYN, sockstat's TCP line back at its start.
xumel_user_executable(user-net-ipv4-tcp_wire_states net/ipv4/tcp_wire_states
  SOURCES ${CMAKE_SOURCE_DIR}/tests/user/net/ipv4/tcp_wire_states.c)
xumel_initramfs(test-user_net_ipv4_tcp_wire_states ${XUMEL_PRODUCT_ROOT}
  FILES usr/bin/tcp_wire_states=user-net-ipv4-tcp_wire_states)
xumel_boot_test(user_net_ipv4_tcp_wire_states IMAGE xumel
  INITRD ${XUMEL_INITRAMFS_test-user_net_ipv4_tcp_wire_states} TIMEOUT 120
  RUNNER_ARGS --session ${XUMEL_USER_TESTS}/net/ipv4/tcp_wire_states.session)
# The line a new user of `make run` types at the console: a listener in
# the background and a client sending it a line, which it prints.
xumel_boot_test(user_net_ipv4_tcp_wire_nc IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 60
  RUNNER_ARGS --no-suites --type "# $" "dmesg -n 1\\n" --type "# $" "nc -l -p 7000 & echo hi | nc 127.0.0.1 7000\\n"
  --expect "^hi\\r?$" --stop-on "^hi\\r?$")
# Hostile segments into a live connection from scapy over a datagram back
# end: a reset outside the window and data on an ACK of unsent data are
# not taken, SACK blocks past what was sent are discarded, a window shrunk
# to zero is found by the retransmission timer and repaired.
xumel_user_program(net/ipv4/tcp_wire_bad)
xumel_user_test(user_net_ipv4_tcp_wire_bad PROGRAMS net/ipv4/tcp_wire_bad
  BOOTARGS "ip=10.0.3.1:::255.255.255.0:x:eth0:off ignore_loglevel" DTB_ARGS --etsec phy TIMEOUT 90
  RUNNER_ARGS --icount= --net dgram-feed
    "--feed=xtest-feed: ready=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/user/net/ipv4/tcp_wire_bad.py"
  EXPECT "^TCP: Peer 10\\.0\\.3\\.2:40100/7300 unexpectedly shrunk window [0-9]+:[0-9]+ \\(repaired\\)$"
         "tcp_wire_bad: done$"
  REJECT "Badness at|tcp_wire_bad: FAIL|retrans_out leaked")
# A SYN flood from a scapy peer into a listener of backlog 1: the SYN
# table holds its 16 requests and drops the rest, handshakes completed past
# the accept queue are counted and left pending, the requests time out with
# no SYN-ACK retry, twice over, and a real connection is then accepted; a
# listener of backlog 128 keeps the last quarter of tcp_max_syn_backlog from
# the flood, logging its drops.
xumel_user_program(net/ipv4/tcp_wire_synflood)
xumel_user_test(user_net_ipv4_tcp_wire_synflood PROGRAMS net/ipv4/tcp_wire_synflood
  BOOTARGS "ip=10.0.3.1:::255.255.255.0:x:eth0:off ignore_loglevel" DTB_ARGS --etsec phy TIMEOUT 90
  RUNNER_ARGS --icount= --net dgram-feed
    "--feed=xtest-feed: ready=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/user/net/ipv4/tcp_wire_synflood.py"
  EXPECT "tcp_wire_synflood: 150 SYNs: 16 SYN-ACKs$" "tcp_wire_synflood: 150 SYNs to a backlog of 128: 97 SYN-ACKs$"
         "^TCP: drop open request from 10\\.0\\.3\\.[0-9]+/4[0-9]+$" "tcp_wire_synflood: done$"
  REJECT "Badness at|tcp_wire_synflood: FAIL")
# TCP's timers against a peer that falls silent (scapy over a datagram back
# end): keepalive after 1 s idle with three probes 1 s apart ends in a
# reset and ETIMEDOUT at 4 s; a connect whose SYNs go unanswered sends them
# again at 3 and 9 s and fails with ETIMEDOUT at 21 s.
xumel_user_program(net/ipv4/tcp_wire_timers)
xumel_user_test(user_net_ipv4_tcp_wire_timers PROGRAMS net/ipv4/tcp_wire_timers
  BOOTARGS "ip=10.0.3.1:::255.255.255.0:x:eth0:off" DTB_ARGS --etsec phy TIMEOUT 90
  RUNNER_ARGS --icount= --net dgram-feed
    "--feed=xtest-feed: ready=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/user/net/ipv4/tcp_wire_timers.py"
  EXPECT "tcp_wire_timers: keepalive: probes at [0-9. ]+ s, reset at [0-9.]+ s$"
         "tcp_wire_timers: connect: SYNs at [0-9. ]+ s$" "tcp_wire_timers: done$"
  REJECT "Badness at|tcp_wire_timers: FAIL")
# Floods over the loopback device: completed handshakes past a full accept
# queue dropped and counted, orphans past tcp_max_orphans reset at close.
xumel_user_program(net/ipv4/tcp_wire_flood)
xumel_user_test(user_net_ipv4_tcp_wire_flood PROGRAMS net/ipv4/tcp_wire_flood BOOTARGS ignore_loglevel
  EXPECT "^TCP: too many of orphaned sockets$" REJECT "Badness at|Attempt to release")
# Under the label soak: a window held shut for nearly ten minutes, the
# zero-window probes' spacing doubling up to 120 s.
xumel_user_test(user_net_ipv4_tcp_wire_timers_soak PROGRAMS net/ipv4/tcp_wire_timers
  BOOTARGS "ip=10.0.3.1:::255.255.255.0:x:eth0:off tcpwire_soak=1" DTB_ARGS --etsec phy TIMEOUT 800
  RUNNER_ARGS --icount= --net dgram-feed
    "--feed=xtest-feed: ready=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/user/net/ipv4/tcp_wire_timers.py --soak"
  EXPECT "tcp_wire_timers: zero window: probe gaps [0-9. ]+ s$" "tcp_wire_timers: done$"
  REJECT "Badness at|tcp_wire_timers: FAIL" LABELS soak)
# A NAT board translating a LAN board's link (nat_boards.py). On QEMU's
# user network: an SNAT rule sends the LAN out as the board's address
# (ping, 8 MB by wget byte-exact, two LAN sockets on one source port leave
# on different ports), a DNAT rule takes the forward of port 80 to the LAN
# board's httpd. Between two boards: busybox tftp through the TFTP helper
# from nat_tftpd, which answers from a new port once the expectation is
# listed. tshark reads the translated packets on both sides.
xumel_user_executable(user-net-ipv4-nat_tftpd net/ipv4/nat_tftpd
  SOURCES ${CMAKE_SOURCE_DIR}/tests/user/net/ipv4/nat_tftpd.c)
xumel_initramfs(test-user_net_ipv4_nat ${XUMEL_PRODUCT_ROOT}
  FILES usr/bin/nat_tftpd=user-net-ipv4-nat_tftpd)
set(nat_boards_ipv4 "ip=10.0.2.15::10.0.2.2:255.255.255.0:nat:eth0:off"
    "ip=10.0.3.15::10.0.3.1:255.255.255.0:lan:eth0:off" "ip=10.0.2.1:::255.255.255.0:nat:eth0:off"
    "ip=10.0.2.15::10.0.2.1:255.255.255.0:lan:eth0:off" "ip=10.0.3.15::10.0.3.1:255.255.255.0:wan:eth0:off")
set(nat_boards_names wan_nat wan_lan tftp_nat tftp_lan tftp_wan)
set(nat_boards_macs 56 58 57 56 58)
foreach(i RANGE 4)
  list(GET nat_boards_ipv4 ${i} ip)
  list(GET nat_boards_names ${i} name)
  list(GET nat_boards_macs ${i} mac)
  set(ports)
  if(name MATCHES "_nat$")
    set(ports --etsec-ports 2)
  endif()
  xumel_dtb(test-user_net_ipv4_nat_${name} "console=ttyS0,115200 ${XUMEL_PRODUCT_BOOTARGS} ${ip}"
    --memory 0x10000000 --etsec phy ${ports} --mac 52:54:00:12:34:${mac}
    INITRD ${XUMEL_INITRAMFS_test-user_net_ipv4_nat} INITRD_ADDR ${XUMEL_INITRD_ADDR})
endforeach()
foreach(mode wan tftp)
  set(trees)
  foreach(board nat lan wan)
    if(NOT (mode STREQUAL "wan" AND board STREQUAL "wan"))
      list(APPEND trees ${CMAKE_BINARY_DIR}/dts/test-user_net_ipv4_nat_${mode}_${board}.dtb)
    endif()
  endforeach()
  add_test(NAME user_net_ipv4_nat_${mode} COMMAND ${Python3_EXECUTABLE}
    ${CMAKE_SOURCE_DIR}/tests/user/net/ipv4/nat_boards.py ${mode} ${CMAKE_BINARY_DIR}/nat_${mode}
    ${XUMEL_RUNNER} ${trees} --
    --kernel $<TARGET_FILE:xumel> --bdinfo ${BDINFO} --memory 256M --timeout 180 --icount=
    --load ${XUMEL_INITRAMFS_test-user_net_ipv4_nat}@${XUMEL_INITRD_ADDR} --reject "Badness at")
  set_tests_properties(user_net_ipv4_nat_${mode} PROPERTIES TIMEOUT 300)
endforeach()
