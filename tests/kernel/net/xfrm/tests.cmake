# IPsec: the namespace record and its tunables, the plug-in registries
# (a missing type is asked of the loader once), the policy and SA
# databases, the configuration protocol's own steps and the algorithm
# tables.
xumel_boot_test(net_xfrm BOOTARGS "xtest=net_xfrm_netns,net_xfrm_km,net_xfrm_policy,net_xfrm_state,net_xfrm_user"
  ONCE "xtest-modprobe: -q -- xfrm-type-2-50" REJECT "Badness at")
# Bundles and the packet paths through the test image's ESP type and modes.
xumel_boot_test(net_xfrm_path BOOTARGS "xtest=net_xfrm_bundle,net_xfrm_path" REJECT "Badness at|RTNL: assertion")
# ESP in tunnel mode on the transmit path, against its floor.
xumel_bench_test(net_xfrm_bench SUITES net_xfrm_bench)
# Two boards with an ESP tunnel between their dummy devices' subnets: ping
# and a 4 MB stream of UDP datagrams cross it, a replay and a flipped ICV
# are counted; board A's capture holds only ARP and ESP, and every ESP
# packet in it decrypts on the host to the inner packets but the flipped one.
set(xfrm_peer_pcap ${CMAKE_CURRENT_BINARY_DIR}/logs/net_xfrm_peer.pcap)
xumel_dtb(test-net_xfrm_peer_a "console=ttyS0,115200 xtest=net_xfrm_peer"
  --memory 0x10000000 --etsec phy INITRD ${XUMEL_INITRAMFS_xtest-kernel} INITRD_ADDR ${XUMEL_INITRD_ADDR})
xumel_dtb(test-net_xfrm_peer_b "console=ttyS0,115200 xtest=net_xfrm_peer"
  --memory 0x10000000 --etsec phy --mac 52:54:00:12:34:57
  INITRD ${XUMEL_INITRAMFS_xtest-kernel} INITRD_ADDR ${XUMEL_INITRD_ADDR})
add_test(NAME net_xfrm_peer COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/tests/net/two_boards.py ${XUMEL_RUNNER}
  ${CMAKE_CURRENT_BINARY_DIR}/dts/test-net_xfrm_peer_a.dtb ${CMAKE_CURRENT_BINARY_DIR}/logs/net_xfrm_peer_a.log
  ${CMAKE_CURRENT_BINARY_DIR}/dts/test-net_xfrm_peer_b.dtb ${CMAKE_CURRENT_BINARY_DIR}/logs/net_xfrm_peer_b.log
  -- --kernel $<TARGET_FILE:xumel-test> --bdinfo ${BDINFO} --memory 256M --timeout 200
  --load ${XUMEL_INITRAMFS_xtest-kernel}@${XUMEL_INITRD_ADDR} --reject "Badness at"
  --filter-dump ${xfrm_peer_pcap})
set_tests_properties(net_xfrm_peer PROPERTIES TIMEOUT 240 FIXTURES_SETUP xfrm_peer_capture)
add_test(NAME net_xfrm_peer_capture COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/xfrm_esp_check.py
  ${xfrm_peer_pcap}.a)
set_tests_properties(net_xfrm_peer_capture PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED xfrm_peer_capture)
