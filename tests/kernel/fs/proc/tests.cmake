xumel_boot_test(fs_proc_kcore BOOTARGS "xtest=kcore")
xumel_boot_test(fs_proc_devtree BOOTARGS "xtest=proc_devtree")
