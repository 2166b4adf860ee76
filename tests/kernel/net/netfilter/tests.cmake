# The packet-hook framework: order, verdicts, interrupted registration,
# writable heads, the queueing and logging files.
xumel_boot_test(net_nf_hooks BOOTARGS "xtest=net_nf_hooks")
xumel_bench_test(net_nf_hooks_bench SUITES net_nf_hooks_bench)
# The connection table: sizing from memory and from "nf_conntrack.hashsize",
# early drop, confirmation, refresh, the dying list, resize and flush.
xumel_boot_test(net_nf_conntrack BOOTARGS "xtest=net_nf_conntrack" MEMORY 64M
  INITRD_ADDR 0x03000000
  ONCE "^nf_conntrack version 0\\.5\\.0 \\(1024 buckets, 4096 max\\)$"
       "^nf_conntrack: table full, dropping packet\\.$")
xumel_boot_test(net_nf_conntrack_hashsize BOOTARGS "xtest=net_nf_conntrack nf_conntrack.hashsize=3000"
  ONCE "^nf_conntrack version 0\\.5\\.0 \\(3000 buckets, 24000 max\\)$")
# Tracking of a packet over a test family's tracker; the tracker registry
# and the generic trackers.
xumel_boot_test(net_nf_conntrack_proto BOOTARGS "xtest=net_nf_conntrack_proto")
