# Netlink's kernel sockets, broadcast and message walk; generic netlink's
# families, commands and groups.
xumel_boot_test(net_netlink BOOTARGS "xtest=net_netlink,net_genl")
