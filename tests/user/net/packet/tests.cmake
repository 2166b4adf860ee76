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
