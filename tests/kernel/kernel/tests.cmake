xumel_boot_test(kernel_printk BOOTARGS "xtest=printk")
# The early options are parsed before the first console: their reports are
# checked in the ring.
xumel_boot_test(kernel_log_buf_len BOOTARGS "xtest=printk_bufsize ignore_loglevel log_buf_len=100000")
xumel_boot_test(kernel_console_cmdline BOOTARGS "xtest=console_cmdline"
  EXPECT "console \\[xtser1\\] enabled, bootconsole disabled")
xumel_boot_test(kernel_ksymtab BOOTARGS "xtest=ksymtab")
xumel_boot_test(kernel_pid BOOTARGS "xtest=pid")
xumel_boot_test(kernel_cred BOOTARGS "xtest=cred")
xumel_boot_test(kernel_capability BOOTARGS "xtest=capability")
