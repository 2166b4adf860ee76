# IPv6 address classification and extension-header skipping.
xumel_boot_test(net_ipv6_addr BOOTARGS "xtest=net_ipv6_addr")
