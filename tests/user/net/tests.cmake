xumel_user_program(net/proc_net_test)
xumel_user_test(user_net PROGRAMS net/proc_net_test)
# Socket calls over the test image's datagram family.
xumel_user_program(net/socket_test)
# The module requests of unregistered families; the obsolete-socket
# message once per boot.
xumel_user_test(user_net_socket PROGRAMS net/socket_test
  FILES sbin/modprobe=user-xtest-modprobe
  EXPECT "xtest-modprobe: -q -- net-pf-30"
  ONCE "uses obsolete \\(PF_INET,SOCK_PACKET\\)")
# The null call of the test family through the multiplexer.
xumel_user_program(net/socket_bench)
xumel_user_test(user_net_socket_bench PROGRAMS net/socket_bench
  LABELS bench EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
# The device ioctls over the test image's family, with the eTSEC port as eth0.
xumel_user_program(net/netdev_ioctl_test)
xumel_user_test(user_net_netdev_ioctl PROGRAMS net/netdev_ioctl_test
  DTB_ARGS --etsec phy RUNNER_ARGS --net user)
# The eTSEC port's MII and time-stamp ioctls through an IPv4 socket.
xumel_user_program(net/gianfar_ioctl_test)
xumel_user_test(user_net_gianfar_ioctl PROGRAMS net/gianfar_ioctl_test
  DTB_ARGS --etsec phy RUNNER_ARGS --net user)
# The files of /sys/class/net/<name>/.
xumel_user_program(net/sysfs_netdev_test)
xumel_user_test(user_net_sysfs_netdev PROGRAMS net/sysfs_netdev_test
  DTB_ARGS --etsec phy RUNNER_ARGS --net user)
# Netlink sockets, routing netlink, generic netlink and device events.
xumel_user_program(net/netlink_test)
target_include_directories(user-net-netlink_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_netlink PROGRAMS net/netlink_test
  EXPECT "^NET: Registered protocol family 16$" "A link change request failed with some changes comitted already. Interface nlmtu0 may have been left with an inconsistent configuration, please check.")
# xlink at the product image's shell.
xumel_boot_test(user_net_netlink_xlink IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  DTB_ARGS --etsec phy RUNNER_ARGS --net user --session ${XUMEL_USER_TESTS}/net/netlink_xlink.session)
# Malformed netlink requests from a generated table: a quick subset, and the
# whole table behind the soak label.
xumel_user_program(net/netlink_fuzz_test)
target_include_directories(user-net-netlink_fuzz_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_netlink_fuzz PROGRAMS net/netlink_fuzz_test REJECT "Badness at")
xumel_user_program(net/netlink_fuzz_soak_test)
target_include_directories(user-net-netlink_fuzz_soak_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_netlink_fuzz_soak PROGRAMS net/netlink_fuzz_soak_test TIMEOUT 600
  REJECT "Badness at" LABELS soak fuzz)
# A get-link request answered, and a link dump per device.
xumel_user_program(net/netlink_bench)
target_include_directories(user-net-netlink_bench PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_netlink_bench PROGRAMS net/netlink_bench
  LABELS bench EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
# The eTSEC port through ethtool and its tuning files.
xumel_user_program(net/ethtool_gianfar_test)
xumel_user_test(user_net_ethtool_gianfar PROGRAMS net/ethtool_gianfar_test
  DTB_ARGS --etsec phy RUNNER_ARGS --net user
  EXPECT "^eth0: Ring sizes must be a power of 2$")
# /proc/sys/net/core.
xumel_user_program(net/netdev_sysctl_test)
xumel_user_test(user_net_netdev_sysctl PROGRAMS net/netdev_sysctl_test)
# Unix-domain sockets: names, connections, data, passed descriptors and
# the collector of descriptor cycles.
xumel_user_program(net/unix_test)
xumel_user_test(user_net_unix PROGRAMS net/unix_test
  EXPECT "^NET: Registered protocol family 1$")
# The system log daemon, logger, logread and netstat at the product
# image's shell.
xumel_boot_test(user_net_unix_syslog IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  RUNNER_ARGS --session ${XUMEL_USER_TESTS}/net/unix_syslog.session)
# Neighbour entries and tables over routing netlink on the test image's
# table "xt_nl".
xumel_user_program(net/neighbour_test)
target_include_directories(user-net-neighbour_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_neighbour PROGRAMS net/neighbour_test SUITES neigh_nl_table
  REJECT "Badness at|neighbour leakage|Destroying alive")
# Wireless extensions on the test driver's xtw0.
xumel_user_program(net/wext_test)
target_include_directories(user-net-wext_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_wext PROGRAMS net/wext_test SUITES wext_xt_driver
  EXPECT "xtw0 \\(WE\\) : Invalid/Unknown Wireless Event \\(0x8C0A\\)" REJECT "Badness at")
# /proc/net/wireless at the product image's shell.
xumel_boot_test(user_net_wext_proc IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  DTB_ARGS --etsec phy RUNNER_ARGS --net user --session ${XUMEL_USER_TESTS}/net/wext_proc.session)
# IPsec configuration over netlink protocol 6: the dispatcher's refusals,
# the SA and policy requests, their replies, dumps and notifications.
xumel_user_program(net/xfrm_netlink_test)
target_include_directories(user-net-xfrm_netlink_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_net_xfrm_netlink PROGRAMS net/xfrm_netlink_test
  EXPECT "^Initializing XFRM netlink socket$" "^Dont know what to do with soft policy expire$"
  REJECT "Badness at")
