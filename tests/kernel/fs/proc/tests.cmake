xumel_boot_test(fs_proc_kcore BOOTARGS "xtest=kcore")
xumel_boot_test(fs_proc_devtree BOOTARGS "xtest=proc_devtree")
xumel_boot_test(fs_proc_generic BOOTARGS "xtest=proc_generic")
xumel_boot_test(fs_proc_root BOOTARGS "xtest=proc_root,proc_sysctl")
