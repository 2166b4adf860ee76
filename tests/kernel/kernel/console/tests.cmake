# The console layer on empty console lists of its own; what each case
# printed is shown on the board's console afterwards.
xumel_boot_test(kernel_console_full BOOTARGS "xtest=console_full"
  EXPECT "^console \\[xtreal0\\] enabled, bootconsole disabled$"
         "^console \\[xtnone3\\] not found: no such console registered$")
