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
