# IPv4 connection tracking: hook priorities, ICMP requests, replies and
# related errors, untracked packets, reassembly, the original-destination
# option.
xumel_boot_test(net_nf_conntrack_ipv4 BOOTARGS "xtest=net_nf_conntrack_ipv4"
  ONCE "^nf_conntrack version 0\\.5\\.0 \\([0-9]+ buckets, [0-9]+ max\\)$")
