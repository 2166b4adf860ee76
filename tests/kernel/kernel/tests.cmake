xumel_boot_test(kernel_printk BOOTARGS "xtest=printk")
xumel_boot_test(kernel_log_buf_len BOOTARGS "xtest=printk_bufsize log_buf_len=100000"
  EXPECT "log_buf_len: 131072")
xumel_boot_test(kernel_console_cmdline BOOTARGS "xtest=console_cmdline"
  EXPECT "console \\[xtser1\\] enabled, bootconsole disabled")
