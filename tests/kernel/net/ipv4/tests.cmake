# The FIB: zones, shared route attributes, rules over the tables, route
# messages, the lookup socket and /proc/net/route; addresses and the
# per-device configuration.
xumel_boot_test(net_ipv4_fib BOOTARGS "xtest=net_ipv4_fib" REJECT "Freeing alive|RTNL: assertion")
xumel_boot_test(net_ipv4_devinet BOOTARGS "xtest=net_ipv4_devinet" REJECT "Freeing alive|RTNL: assertion")
xumel_bench_test(net_ipv4_fib_bench SUITES net_ipv4_fib_bench)
