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
  -- --kernel $<TARGET_FILE:xumel-test> --bdinfo ${BDINFO} --memory 256M --timeout 200 --icount=
  --load ${XUMEL_INITRAMFS_xtest-kernel}@${XUMEL_INITRD_ADDR} --reject "Badness at"
  --filter-dump ${xfrm_peer_pcap})
set_tests_properties(net_xfrm_peer PROPERTIES TIMEOUT 240 FIXTURES_SETUP xfrm_peer_capture)
add_test(NAME net_xfrm_peer_capture COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/xfrm_esp_check.py
  ${xfrm_peer_pcap}.a)
set_tests_properties(net_xfrm_peer_capture PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED xfrm_peer_capture)
# The same tunnel set up with xipsec at two boards' shells (the product's
# user space on the test image, which carries the ESP type): ping and a
# 4 MB file through busybox nc over TCP, compared byte for byte; the link
# passes through a relay on the host that re-sends one of A's ESP packets
# to B and sends B one made by scapy with a flipped ICV byte, and B's
# xipsec reads one replay and one integrity failure. Both captures hold
# only ARP and ESP, and scapy decrypts every ESP packet in them: the echo
# payloads and the TCP stream equal to the file.
set(xfrm_stream ${CMAKE_CURRENT_BINARY_DIR}/xfrm/stream)
add_custom_command(OUTPUT ${xfrm_stream}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/xfrm
  COMMAND ${Python3_EXECUTABLE} -c "import hashlib,sys; open(sys.argv[1],'wb').write(b''.join(hashlib.sha256(b'xfrm%d' % i).digest() for i in range(131072)))" ${xfrm_stream}
  VERBATIM)
xumel_initramfs(test-user_net_xfrm_peer ${XUMEL_PRODUCT_ROOT} DIRS usr/share/xfrm:0755
  FILES etc/inittab=${XUMEL_USER_TESTS}/net/xfrm_peer_inittab:0644
        usr/share/xfrm/peer=${XUMEL_USER_TESTS}/net/xfrm_peer.sh:0755
        usr/share/xfrm/stream=${xfrm_stream}:0644)
foreach(side a b)
  if(side STREQUAL "a")
    set(xfrm_ip "ip=10.5.0.1:::255.255.255.0:a:eth0:off")
    set(xfrm_mac "")
  else()
    set(xfrm_ip "ip=10.5.0.2:::255.255.255.0:b:eth0:off")
    set(xfrm_mac --mac 52:54:00:12:34:57)
  endif()
  xumel_dtb(test-user_net_xfrm_peer_${side} "console=ttyS0,115200 ${xfrm_ip} xfrm_side=${side}"
    --memory 0x10000000 --etsec phy ${xfrm_mac}
    INITRD ${XUMEL_INITRAMFS_test-user_net_xfrm_peer} INITRD_ADDR ${XUMEL_INITRD_ADDR})
endforeach()
set(xfrm_nc_pcap ${CMAKE_CURRENT_BINARY_DIR}/logs/user_net_xfrm_peer.pcap)
add_test(NAME user_net_xfrm_peer COMMAND /usr/bin/python3
  ${CMAKE_SOURCE_DIR}/tests/net/xfrm_tunnel_run.py ${XUMEL_RUNNER}
  ${CMAKE_CURRENT_BINARY_DIR}/dts/test-user_net_xfrm_peer_a.dtb ${CMAKE_CURRENT_BINARY_DIR}/logs/user_net_xfrm_peer_a.log
  ${CMAKE_CURRENT_BINARY_DIR}/dts/test-user_net_xfrm_peer_b.dtb ${CMAKE_CURRENT_BINARY_DIR}/logs/user_net_xfrm_peer_b.log
  -- --kernel $<TARGET_FILE:xumel-test> --bdinfo ${BDINFO} --memory 256M --timeout 200 --icount=
  --load ${XUMEL_INITRAMFS_test-user_net_xfrm_peer}@${XUMEL_INITRD_ADDR}
  --stop-on "^(Power down|System halted)\\.\r?$" --reject "Badness at" --filter-dump ${xfrm_nc_pcap}
  "--tshark=!arp && !esp=0" "--tshark=esp=>=2900")
set_tests_properties(user_net_xfrm_peer PROPERTIES TIMEOUT 240 FIXTURES_SETUP xfrm_nc_capture)
foreach(side a b)
  if(side STREQUAL "a")
    set(xfrm_flipped 0)
  else()
    set(xfrm_flipped 1)
  endif()
  add_test(NAME user_net_xfrm_peer_capture_${side} COMMAND /usr/bin/python3
    ${CMAKE_SOURCE_DIR}/tests/net/xfrm_esp_check.py --icv-failures ${xfrm_flipped} --tcp ${xfrm_stream}
    ${xfrm_nc_pcap}.${side})
  set_tests_properties(user_net_xfrm_peer_capture_${side} PROPERTIES TIMEOUT 300
    FIXTURES_REQUIRED xfrm_nc_capture)
endforeach()
