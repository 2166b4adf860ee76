xumel_boot_test(arch_boot BOOTARGS "xtest=boot")
# The product image boots to the end of what exists and halts: the first
# thread ran the initcalls and reached the first program's start.
xumel_boot_test(arch_boot_product IMAGE xumel BOOTARGS "" TIMEOUT 30
  RUNNER_ARGS --no-suites --stop-on "turn off power\r?\n"
  EXPECT "Kernel command line: console=ttyS0,115200"
         "start_kernel: nothing more to start yet"
         "System Halted, OK to turn off power")
xumel_boot_test(arch_entry BOOTARGS "xtest=entry")
xumel_boot_test(arch_tlbmiss BOOTARGS "xtest=tlbmiss")
