xumel_boot_test(init_params BOOTARGS "xtest=params,initramfs printk.time=1 panic=7")
xumel_boot_test(init_start BOOTARGS "xtest=start xtword xtvar=1 init=/bin/xt xtafter")
xumel_boot_test(init_initcall_debug BOOTARGS "xtest=start_initcall_debug initcall_debug")
