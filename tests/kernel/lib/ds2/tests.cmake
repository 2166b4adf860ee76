# Netlink attributes, the byte FIFO, checksums and hashes, floating
# proportions and the text search registry.
xumel_boot_test(lib_nlattr BOOTARGS "xtest=nlattr"
  EXPECT "netlink: 3 bytes leftover after parsing attributes[.]"
         "netlink: 8 bytes leftover after parsing attributes[.]")
xumel_boot_test(lib_kfifo BOOTARGS "xtest=kfifo")
xumel_boot_test(lib_crc_hash BOOTARGS "xtest=crc_hash")
xumel_boot_test(lib_proportions BOOTARGS "xtest=proportions")
# Only the autoloading lookup asks for a module, once.
xumel_boot_test(lib_textsearch BOOTARGS "xtest=textsearch ignore_loglevel"
  EXPECT "request_module: no loader for ts_xtest_missing$"
  REJECT "ts_xtest_quiet" "ts_xtest_missing(.|\n)*ts_xtest_missing")
