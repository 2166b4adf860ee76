# Socket buffers: allocation, clones, copies and the data window; bytes
# across the pieces with their checksums; segmentation and merging.
xumel_boot_test(net_skbuff BOOTARGS "xtest=net_skbuff,net_skb_access,net_skb_segment"
  EXPECT "Badness at")
# An overrun at the tail and an underrun at the head end in their reports.
xumel_boot_test(net_skb_over_panic BOOTARGS "xtest=net_skb_over_panic"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "^skb_over_panic: text:c[0-9a-f]+ len:65 put:65 head:c[0-9a-f]+ data:c[0-9a-f]+ tail:0xc[0-9a-f]+ end:0xc[0-9a-f]+ dev:<NULL>$"
         "^Kernel BUG at ")
xumel_boot_test(net_skb_under_panic BOOTARGS "xtest=net_skb_under_panic"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "^skb_under_panic: text:c[0-9a-f]+ len:33 put:33 head:c[0-9a-f]+ data:c[0-9a-f]+ tail:0xc[0-9a-f]+ end:0xc[0-9a-f]+ dev:<NULL>$"
         "^Kernel BUG at ")
xumel_bench_test(net_skb_bench SUITES net_skb_bench)
# The device registry; the wait of an unregistration for its last holder.
xumel_boot_test(net_dev BOOTARGS "xtest=net_dev")
xumel_boot_test(net_dev_wait BOOTARGS "xtest=net_dev_wait"
  EXPECT "^unregister_netdevice: waiting for xtwait0 to become free. Usage count = 1$")
# The receive path: backlog, taps and handlers, the intercept slot, the
# master rule, NAPI and the softirq budget, merging.
xumel_boot_test(net_dev_receive BOOTARGS "xtest=net_dev_receive")
# The Ethernet link layer and the dual-stack diverter.
xumel_boot_test(net_eth BOOTARGS "xtest=net_eth,net_dualstack")
# The transmit path.
xumel_boot_test(net_dev_xmit BOOTARGS "xtest=net_dev_xmit")
# Queueing disciplines; the transmit watchdog's message, once per boot.
xumel_boot_test(net_sched BOOTARGS "xtest=net_sched")
xumel_boot_test(net_sched_watchdog BOOTARGS "xtest=net_sched_watchdog"
  EXPECT "^NETDEV WATCHDOG: xtwd0 \\(\\): transmit queue 0 timed out$"
  REJECT "NETDEV WATCHDOG(.|\n)*NETDEV WATCHDOG")
# Device state and settings; address lists.
xumel_boot_test(net_dev_state BOOTARGS "xtest=net_dev_state,net_addr_lists")
# Link watch.
xumel_boot_test(net_link_watch BOOTARGS "xtest=net_link_watch")
# Network namespaces and their VRF ids.
xumel_boot_test(net_namespace BOOTARGS "xtest=net_namespace")
# The /proc/net files of the device layer and the class "net".
xumel_boot_test(net_dev_proc BOOTARGS "xtest=net_dev_proc")
xumel_bench_test(net_dev_bench SUITES net_dev_bench)
# The generic socket layers: the protocol registry, kernel sockets of the
# test family, option memory and the filter interpreter.
xumel_boot_test(net_sock BOOTARGS "xtest=net_sock" EXPECT "PROTO_INUSE_NR exhausted")
# The software devices (loopback, dummy, vemi) and the ethtool dispatcher
# (the suite is under tests/kernel/drivers/net).
xumel_boot_test(drivers_net_soft BOOTARGS "xtest=net_soft_netdev")
xumel_bench_test(net_sock_bench SUITES net_sock_bench)
# Namespace moves, a dying namespace's devices and the "netdev=" settings;
# the network utilities.
xumel_boot_test(net_netdev_setup BOOTARGS "netdev=5,0x300,0,0,eth0 xtest=netdev_setup")
xumel_boot_test(net_netdev_utils BOOTARGS "xtest=netdev_utils")
xumel_boot_test(net_sysfs_netdev BOOTARGS "xtest=sysfs_netdev_attrs")
# Statistics dumps and rate estimators.
xumel_boot_test(net_netdev_estimator BOOTARGS "xtest=netdev_estimator")
# The network sysctl roots and net.core.
xumel_boot_test(net_netdev_sysctl BOOTARGS "xtest=netdev_sysctl")
xumel_boot_test(net_netdev_ioctl BOOTARGS "xtest=netdev_ioctl_kernel")
# The destination cache: the sweep, children, device events, netevents;
# a release below zero warns.
xumel_boot_test(net_dst BOOTARGS "xtest=net_dst" EXPECT "Badness at")
xumel_bench_test(net_dst_bench SUITES net_dst_bench)
# Neighbour tables on the test table; clearing leaks nothing.
xumel_boot_test(net_neigh BOOTARGS "xtest=net_neigh" ONCE "RTNL: assertion failed at net/core/neighbour \\([0-9]+\\)" REJECT "neighbour leakage|Destroying alive|BUG, double timer")
xumel_bench_test(net_neigh_bench SUITES net_neigh_bench)
# SYN tables, tuple hashes, the flow cache.
xumel_boot_test(net_request_sock BOOTARGS "xtest=net_request_sock" REJECT "Badness at")
xumel_boot_test(net_secure_seq BOOTARGS "xtest=net_secure_seq")
# The suite's expected hashes, made again by the host's MD5 compression.
add_test(NAME net_secure_seq_vectors
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/kernel/net/core/secure_seq_vectors.py
          ${CMAKE_SOURCE_DIR}/tests/kernel/net/core/secure_seq_test.cpp)
xumel_boot_test(net_flow BOOTARGS "xtest=net_flow")
xumel_bench_test(net_flow_bench SUITES net_flow_bench)
# Policy-routing rules on the test image's rules family.
xumel_boot_test(net_fib_rules BOOTARGS "xtest=net_fib_rules")
xumel_boot_test(net_neigh_seq BOOTARGS "xtest=net_neigh_seq" REJECT "neighbour leakage|Destroying alive")
xumel_boot_test(net_neigh_output BOOTARGS "xtest=net_neigh_output" EXPECT "neigh_resolve_output: dst=" REJECT "neighbour leakage|Destroying alive|Badness at")
