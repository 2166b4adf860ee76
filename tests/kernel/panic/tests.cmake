xumel_boot_test(kernel_notifier BOOTARGS "xtest=notifier")
xumel_boot_test(kernel_panic BOOTARGS "xtest=panic")
xumel_boot_test(lib_bug BOOTARGS "xtest=bug")
xumel_boot_test(lib_extable BOOTARGS "xtest=extable,sort")
xumel_boot_test(lib_gunzip BOOTARGS "xtest=gunzip,decompress")
# A deliberate panic: the exact panic line, the notifiers after it, then the
# restart after the 1-second timeout ends the run.
xumel_boot_test(kernel_panic_now BOOTARGS "xtest=panic_now" TIMEOUT 60
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "^Kernel panic - not syncing: xtest deliberate panic$"
         "xtest: panic notifier event 0: xtest deliberate panic"
         "Rebooting in 1 seconds\\.\\."
  REJECT "^xtest: [0-9]+ passed")
