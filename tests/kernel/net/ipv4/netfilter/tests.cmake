# IPv4 connection tracking: hook priorities, ICMP requests, replies and
# related errors, untracked packets, reassembly, the original-destination
# option; new routes for packets whose addresses changed.
xumel_boot_test(net_nf_conntrack_ipv4 BOOTARGS "xtest=net_nf_conntrack_ipv4,net_nf_ipv4_reroute"
  ONCE "^nf_conntrack version 0\\.5\\.0 \\([0-9]+ buckets, [0-9]+ max\\)$")
# IPv4 rule tables over a test table: the walk, its ACL lines and counters,
# bad blobs refused with their errors and messages.
xumel_boot_test(net_nf_ip_tables BOOTARGS "xtest=net_nf_ip_tables"
  ONCE "^ACL DENIED  10\\.0\\.2\\.15 --> 10\\.0\\.2\\.2$"
       "^ACL PERMIT  10\\.0\\.2\\.15 --> 10\\.0\\.2\\.3$"
       "^ip_tables: IPv4 rule tables with ACL logging$"
  EXPECT "^ip_tables: Underflows must be unconditional and use the STANDARD target with ACCEPT/DROP$"
         "^ACL PERMIT  10\\.0\\.2\\.15 --> 10\\.0\\.2\\.4$(.|\n)*^ACL PERMIT  10\\.0\\.2\\.15 --> 10\\.0\\.2\\.4$"
         "^iptables: loop hook 3 pos [0-9]+ [0-9A-F]{8}\\.$"
  REJECT "ACL [A-Z]+  10\\.0\\.2\\.15 --> 10\\.0\\.2\\.[5-9]$"
         "ACL DENIED  10\\.0\\.2\\.15 --> 10\\.0\\.2\\.2$(.|\n)*ACL DENIED")
xumel_bench_test(net_nf_ipv4_bench SUITES net_nf_ipv4_bench)
# NAT: translated tuples, rewritten packets and ICMP errors; the "nat"
# table, its hooks and the rules it refuses.
xumel_boot_test(net_nf_nat BOOTARGS "xtest=net_nf_nat_core,net_nf_nat_table,net_nf_nat_helper"
  ONCE "^SNAT: multiple ranges no longer supported$"
       "^DNAT: multiple ranges no longer supported$"
       "^ip_tables: SNAT target: used from hooks PREROUTING, but only usable from POSTROUTING$")
xumel_bench_test(net_nf_nat_bench SUITES net_nf_nat_bench)
