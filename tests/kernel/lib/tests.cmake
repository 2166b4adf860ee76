xumel_boot_test(lib_vsprintf BOOTARGS "xtest=vsprintf"
  EXPECT "^xtest-dump: 00000000: 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 00 7f 80  Hello, world![.][.][.]$"
         "^xtest-dump: 00000010: 41 42 43 44 {38}ABCD$"
         "^xtest-dump-addr: c[0-9a-f]{7}: 48656c6c 6f2c2077$"
         "^xtest-dump-none: 4865 6c6c {32}Hell$")
xumel_boot_test(lib_string BOOTARGS "xtest=string")
xumel_boot_test(lib_div64 BOOTARGS "xtest=div64")
# A refused size warns once and formatting goes on.
xumel_boot_test(lib_vsprintf_warn BOOTARGS "xtest=vsprintf_warn"
  EXPECT "Badness at"
  REJECT "Badness at(.|\n)*Badness at")
xumel_boot_test(lib_rbtree BOOTARGS "xtest=rbtree")
xumel_boot_test(lib_radix_tree BOOTARGS "xtest=radix_tree")
# Removing ids that were never handed out only warns.
xumel_boot_test(lib_idr BOOTARGS "xtest=idr,ida"
  EXPECT "idr_remove called for id=5 which is not allocated[.]"
         "ida_remove called for id=5000000 which is not allocated[.]")
xumel_boot_test(lib_plist BOOTARGS "xtest=plist")
xumel_boot_test(lib_prio_tree BOOTARGS "xtest=prio_tree")
xumel_boot_test(lib_scatterlist BOOTARGS "xtest=scatterlist")
# High-memory pages in the lists.
xumel_boot_test(lib_scatterlist_1g BOOTARGS "xtest=scatterlist" MEMORY 1024M)
xumel_boot_test(lib_kobject BOOTARGS "xtest=kobject"
  EXPECT "kobject: [(]c[0-9a-f]+[)]: attempted to be registered with empty name!")
xumel_boot_test(lib_klist BOOTARGS "xtest=klist")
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
  EXPECT "^xtest-modprobe: -q -- ts_xtest_missing$"
  REJECT "ts_xtest_quiet" "ts_xtest_missing(.|\n)*ts_xtest_missing")
# Lock checking and the 64-bit atomics.
xumel_boot_test(lib_spinlock BOOTARGS "xtest=spinlock,atomic64,atomic")
# A lock taken twice by its owner: the recursion report, then the lock-up
# report after one round of attempts; the board then spins for good.
xumel_boot_test(lib_spinlock_lockup BOOTARGS "xtest=spinlock_lockup" TIMEOUT 60
  RUNNER_ARGS --no-suites --stop-on "BUG: spinlock lockup on CPU[^\n]*\n"
  EXPECT "^BUG: spinlock recursion on CPU#0, xtest/[0-9]+$"
         "^xtest: lock (c[0-9a-f]{7}) taken twice(.|\n)* lock: \\1, .magic: dead4ead, .owner: xtest/[0-9]+, .owner_cpu: 0(.|\n)*^BUG: spinlock lockup on CPU#0, xtest/[0-9]+, \\1$")
# Number and option parsing, bitmaps and the small library helpers.
xumel_boot_test(lib_bitmap BOOTARGS "xtest=bitmap")
xumel_boot_test(lib_cmdline BOOTARGS "xtest=cmdline")
xumel_boot_test(lib_parser BOOTARGS "xtest=parser")
xumel_boot_test(lib_helpers BOOTARGS "xtest=helpers")
# Priority-sifting reader-writer lock: the slow paths from each context,
# with sleeping readers and writers on test threads.
xumel_boot_test(lib_psrwlock BOOTARGS "xtest=psrwlock" TIMEOUT 60)
# The memory blocks.
xumel_boot_test(lib_lmb BOOTARGS "xtest=lmb")
xumel_boot_test(lib_bug BOOTARGS "xtest=bug")
xumel_boot_test(lib_extable BOOTARGS "xtest=extable,sort")
xumel_boot_test(lib_gunzip BOOTARGS "xtest=gunzip,decompress")
xumel_boot_test(lib_kobject_uevent BOOTARGS "xtest=uevent")
