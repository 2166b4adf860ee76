xumel_boot_test(arch_io_access BOOTARGS "xtest=io_access")
xumel_boot_test(arch_io_iomap BOOTARGS "xtest=iomap")
xumel_boot_test(arch_io_dma BOOTARGS "xtest=dma_direct")
xumel_boot_test(arch_io_helpers BOOTARGS "xtest=arch_helpers")
# Mapping a page for no direction is a kernel BUG.
xumel_boot_test(arch_io_dma_none BOOTARGS "xtest=dma_map_none" TIMEOUT 60
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "^Kernel BUG at c[0-9a-f]+ \\[verbose debug info unavailable\\]$"
         "^Kernel panic - not syncing: Fatal exception$"
  REJECT "^xtest: [0-9]+ passed" "a page mapped for no direction")
