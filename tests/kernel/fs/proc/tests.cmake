xumel_boot_test(fs_proc_kcore BOOTARGS "xtest=kcore")
