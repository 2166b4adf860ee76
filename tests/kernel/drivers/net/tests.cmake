# The PHY layer and its vendor drivers over a software bus, the MII
# library, the MDIO controller over a register block in memory.
xumel_boot_test(drivers_net_phy BOOTARGS "xtest=drivers_net_phy,drivers_net_mii,drivers_net_fsl_pq_mdio")
# The eTSEC driver over a register block in memory.
# The bounded graceful stop polls a silent bus for a second of board time,
# many slow accesses: minutes on a loaded host.
xumel_boot_test(drivers_net_gianfar BOOTARGS "xtest=drivers_net_gianfar" TIMEOUT 180)
# The port on QEMU's user network, sealed (restrict=on, forwards on
# 127.0.0.1 only): the probe's lines, the PHY at reg 3, ARP with slirp, a
# checksum the controller inserts, a burst of 300 through the ring, the
# link turned off and on over QMP; the capture checked by tshark.
set(gfar_pcap ${CMAKE_CURRENT_BINARY_DIR}/logs/drivers_net_gianfar_board.pcap)
xumel_boot_test(drivers_net_gianfar_board BOOTARGS "xtest=drivers_net_gianfar_board"
  DTB_ARGS --etsec phy TIMEOUT 120
  RUNNER_ARGS --net user --filter-dump ${gfar_pcap}
    "--set-link=xtest-link: off please=off" "--set-link=xtest-link: on please=on"
    "--tshark=arp.opcode==1 && eth.src==52:54:00:12:34:56 && frame.len==60 && arp.dst.proto_ipv4==10.0.2.2=1"
    "--tshark=arp.opcode==2 && arp.src.proto_ipv4==10.0.2.2 && eth.dst==52:54:00:12:34:56=1"
    "--tshark=udp.dstport==9 && ip.checksum.status==1 && udp.checksum.status==1=1"
    "--tshark=eth.type==0x88b5 && frame.len==60=300"
  EXPECT "^Freescale PowerQUICC MII Bus: probed$"
         "^eth0: Gianfar Ethernet Controller Version 1.2, 52:54:00:12:34:56$"
         "^eth0: Running with NAPI enabled$"
         "^eth0: RX BD ring size for Q\\[0\\]: 256$" "^eth0: TX BD ring size for Q\\[0\\]: 256$"
         "^QEL: phy 3 feat ")
# The PHY pinned by board type 16 at reg 1, and a fixed link on the
# software bus "0".
xumel_boot_test(drivers_net_gianfar_pinned BOOTARGS "xtest=drivers_net_gianfar_link"
  DTB_ARGS --etsec pinned RUNNER_ARGS --net user
  EXPECT "^QEL: phy 1 feat 000002ff supported 000002f0 advert 000002f0$")
xumel_boot_test(drivers_net_gianfar_fixed BOOTARGS "xtest=drivers_net_gianfar_link"
  DTB_ARGS --etsec fixed RUNNER_ARGS --net user
  EXPECT "^Fixed MDIO Bus: probed$" "^QEL: phy 0 feat ")
# Device-tree variants that must fail cleanly: nine receive queues, no
# tbi-phy child (every address answers the free-address scan), a node with
# no controller behind it.
xumel_boot_test(drivers_net_gianfar_nine_rx BOOTARGS "xtest=drivers_net_mii"
  DTB_ARGS --etsec nine-rx RUNNER_ARGS --net user
  EXPECT "^num_rx_qs\\(=9\\) greater than MAX_RX_QS\\(=8\\)$" "^Cannot do alloc_etherdev, aborting$"
  REJECT "eth0: Gianfar")
xumel_boot_test(drivers_net_gianfar_no_tbi BOOTARGS "xtest=drivers_net_mii"
  DTB_ARGS --etsec no-tbi RUNNER_ARGS --net user
  EXPECT "^eth0: Running with NAPI enabled$" "probe of f00000520.mdio failed with error -16$"
  REJECT "MII Bus: probed")
xumel_boot_test(drivers_net_gianfar_no_device BOOTARGS "xtest=drivers_net_mii"
  DTB_ARGS --etsec no-device RUNNER_ARGS --net user
  EXPECT "no controller answers at the node's address" REJECT "eth0: Gianfar")
# A revision 2.1 MPC8548E: the errata workarounds, offloads off.
xumel_boot_test(drivers_net_gianfar_errata BOOTARGS "xtest=drivers_net_gianfar_link"
  DTB_ARGS --etsec phy RUNNER_ARGS --net user --cpu mpc8548e_v21
  EXPECT "^fsl-gianfar .*: enabled errata workarounds, flags: 0x330$")
# Hostile frames from scapy into a datagram back end: runts, short and
# over-long frames, a burst of 1000, VLAN and 802.2 frames with lying
# lengths; each arrives or lands in its counter, the ring runs on.
xumel_boot_test(drivers_net_gianfar_hostile BOOTARGS "xtest=drivers_net_gianfar_hostile"
  DTB_ARGS --etsec phy TIMEOUT 90
  RUNNER_ARGS --net dgram-feed "--feed=xtest-feed: ready=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/hostile_frames.py")
# Two boards over a datagram back end swap 1000 frames of 60-1514 bytes,
# then 100 of 9000 bytes at MTU 9570 (the port's largest), each checked.
xumel_dtb(test-drivers_net_gianfar_peer_a "console=ttyS0,115200 xtest=drivers_net_gianfar_peer"
  --memory 0x10000000 --etsec phy INITRD ${XUMEL_INITRAMFS_xtest-kernel} INITRD_ADDR ${XUMEL_INITRD_ADDR})
xumel_dtb(test-drivers_net_gianfar_peer_b "console=ttyS0,115200 xtest=drivers_net_gianfar_peer"
  --memory 0x10000000 --etsec phy --mac 52:54:00:12:34:57
  INITRD ${XUMEL_INITRAMFS_xtest-kernel} INITRD_ADDR ${XUMEL_INITRD_ADDR})
add_test(NAME drivers_net_gianfar_peer COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/tests/net/two_boards.py ${XUMEL_RUNNER}
  ${CMAKE_CURRENT_BINARY_DIR}/dts/test-drivers_net_gianfar_peer_a.dtb
  ${CMAKE_CURRENT_BINARY_DIR}/logs/drivers_net_gianfar_peer_a.log
  ${CMAKE_CURRENT_BINARY_DIR}/dts/test-drivers_net_gianfar_peer_b.dtb
  ${CMAKE_CURRENT_BINARY_DIR}/logs/drivers_net_gianfar_peer_b.log --
  --kernel $<TARGET_FILE:xumel-test> --bdinfo ${BDINFO} --memory 256M --timeout 150
  --load ${XUMEL_INITRAMFS_xtest-kernel}@${XUMEL_INITRD_ADDR})
set_tests_properties(drivers_net_gianfar_peer PROPERTIES TIMEOUT 180)
# The transmit and reclaim of one frame, against its floor.
xumel_bench_test(drivers_net_gianfar_bench SUITES drivers_net_gianfar_bench)
# The same paths on the board's own port, each frame sent back to it by a
# datagram back end that sends to its own address.
xumel_boot_test(drivers_net_gianfar_wire_bench BOOTARGS "xtest=drivers_net_gianfar_wire_bench"
  DTB_ARGS --etsec phy RUNNER_ARGS --net dgram-free LABELS bench
  EXPECT "bench: eTSEC transmit [^:]+: [0-9]+ instructions, floor [0-9]+"
         "bench: eTSEC receive [^:]+: [0-9]+ instructions, floor [0-9]+")
# The port's ethtool operations, tuning files and console dump.
xumel_boot_test(drivers_net_ethtool_gianfar BOOTARGS "xtest=ethtool_gianfar"
  EXPECT "^xtring0: Ring sizes must be a power of 2$" "^Coalescing is limited to 65535 microseconds$"
         "^Coalescing is limited to 255 frames$" "^gfar_dumpreg\\(\\):  net_device [0-9a-f]{8} priv [0-9a-f]{8} phydev [0-9a-f]{8}$"
         "^PHYaddr 0003$" "^CSR\\(0\\)    [0-9a-f]{4} STATUS\\(1\\)    [0-9a-f]{4}  PHYID\\(2\\)    [0-9a-f]{4} PHYID\\(3\\)   [0-9a-f]{4}$"
         "^tsec id   [0-9a-f]{8}    intevent    [0-9a-f]{8}   intmask [0-9a-f]{8}   edis    [0-9a-f]{8}$"
         "^fifocfg   [0-9a-f]{8}    attr        [0-9a-f]{8}   attreli [0-9a-f]{8}$")
