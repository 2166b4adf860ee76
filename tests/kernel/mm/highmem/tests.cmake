# High-memory mappings on 1 GB (768 MB low memory, 256 MB high memory), and
# the rest of the memory set-up on the board's 256 MB, which has no high
# memory.
xumel_boot_test(mm_highmem_1g BOOTARGS "xtest=highmem,highmem_setup" MEMORY 1024M
  EXPECT "Freeing initrd memory: 12k freed")
xumel_boot_test(mm_highmem_none BOOTARGS "xtest=highmem_setup"
  EXPECT "Freeing initrd memory: 12k freed")
# Unmapping a page that holds no slot traps as a kernel bug and ends the run.
xumel_boot_test(mm_highmem_unmap_trap BOOTARGS "xtest=highmem_unmap_trap"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "xtest: unmapping a page without a slot" "Kernel BUG at"
  REJECT "kunmap_high came back")
