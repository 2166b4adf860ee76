# The FIB: zones, shared route attributes, rules over the tables, route
# messages, the lookup socket and /proc/net/route; addresses and the
# per-device configuration.
xumel_boot_test(net_ipv4_fib BOOTARGS "xtest=net_ipv4_fib" REJECT "Freeing alive|RTNL: assertion")
xumel_boot_test(net_ipv4_devinet BOOTARGS "xtest=net_ipv4_devinet" REJECT "Freeing alive|RTNL: assertion")
xumel_bench_test(net_ipv4_fib_bench SUITES net_ipv4_fib_bench)
# The IPv4 datapath: receive checks and local delivery, reassembly over the
# fragment-queue hash, output and fragmentation, forwarding and options.
xumel_boot_test(net_ipv4_datapath
  BOOTARGS "xtest=net_ipv4_input,net_ipv4_fragment,net_ipv4_inet_frag,net_ipv4_output,net_ipv4_forward,net_ipv4_options"
  EXPECT "^Oversized IP packet from 10\\.0\\.0\\.2\\.$" "^source route option 10\\.0\\.0\\.2 -> 10\\.0\\.0\\.1$"
  REJECT "Badness at|ip_finish_output2: No header cache")

# The route cache: input and output resolution, hooks, interning,
# collection, ageing, and its tunables and files; the inet peer store.
xumel_boot_test(net_ipv4_route BOOTARGS "xtest=net_ipv4_route" REJECT "Freeing alive|RTNL: assertion")
xumel_boot_test(net_ipv4_route_peer BOOTARGS "xtest=net_ipv4_route_peer")
