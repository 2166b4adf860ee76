# The tty core, flip buffers, line disciplines and N_TTY over a loop-back
# driver and pseudo-terminal pairs; pseudo-terminals and devpts;
# controlling terminals, job control and hang-ups.
xumel_boot_test(drivers_char_tty BOOTARGS "xtest=tty_io,n_tty,pty,tty_ctrl,tty_port,tty_ioctl")
# The memory devices, the random-number devices and misc devices.
xumel_boot_test(drivers_char_mem BOOTARGS "xtest=mem,random,misc")
xumel_bench_test(drivers_char_pty_bench SUITES pty_bench)
