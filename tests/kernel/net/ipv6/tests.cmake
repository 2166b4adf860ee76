# IPv6 address classification, extension-header skipping and IPv6 sockets
# in the connection tables.
xumel_boot_test(net_ipv6_addr BOOTARGS "xtest=net_ipv6_addr,net_ipv6_inet6_hashtables" REJECT "Badness at")
