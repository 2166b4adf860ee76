# Packet sockets on lo, dummy0 and eth0: raw, datagram and older-type
# frames both ways, filters and the auxiliary record, statistics,
# memberships, a device down and up, the send errors, /proc/net/packet.
xumel_user_program(net/packet/packet_test)
# The project's header after the C library's, whose net/if.h the tests use.
target_compile_options(user-net-packet-packet_test PRIVATE -idirafter ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_packet PROGRAMS net/packet/packet_test
  DTB_ARGS --etsec phy RUNNER_ARGS --net user
  EXPECT "^NET: Registered protocol family 17$"
  REJECT "Badness at|Attempt to release alive")
# A capture on eth0 over a datagram back end fed scapy's hostile frames:
# every frame passed up is queued or counted, no socket is left behind,
# and the frames printed and sent equal tshark's reading of the capture.
set(packet_wire_pcap ${CMAKE_CURRENT_BINARY_DIR}/logs/user_net_packet_wire.pcap)
xumel_user_program(net/packet/packet_wire_test)
target_compile_options(user-net-packet-packet_wire_test PRIVATE -idirafter ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_packet_wire PROGRAMS net/packet/packet_wire_test TIMEOUT 120
  DTB_ARGS --etsec phy
  RUNNER_ARGS --net dgram-feed --filter-dump ${packet_wire_pcap}
    "--feed=xtest-feed: ready=/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/net/hostile_frames.py"
    "--tshark=eth.type==0x88b5 && eth.src==52:54:00:12:34:56=2"
  REJECT "Badness at|Attempt to release alive")
add_test(NAME user_net_packet_wire_check COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/tests/user/net/packet/check_capture.py
  ${CMAKE_CURRENT_BINARY_DIR}/logs/user_net_packet_wire.log ${packet_wire_pcap})
set_tests_properties(user_net_packet_wire PROPERTIES FIXTURES_SETUP packet_wire)
set_tests_properties(user_net_packet_wire_check PROPERTIES FIXTURES_REQUIRED packet_wire)
# A raw frame's round trip on lo through one packet socket.
xumel_user_program(net/packet/packet_bench)
target_compile_options(user-net-packet-packet_bench PRIVATE -idirafter ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_packet_bench PROGRAMS net/packet/packet_bench
  LABELS bench EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
