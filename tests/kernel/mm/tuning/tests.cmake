# Zone tuning, the VM counters and their files, the memory report and the
# boot-time hash tables, on the board's 256 MB (one low zone, mobility
# grouping off) and on 1 GB (768 MB low, 256 MB high, grouping on).
set(XUMEL_TUNING_SUITES "xtest=zone_tuning,vmstat,boot_hash")
xumel_boot_test(mm_tuning BOOTARGS ${XUMEL_TUNING_SUITES}
  EXPECT "Built 1 zonelists in Zone order, mobility grouping off\\.  Total pages: [0-9]+")
xumel_boot_test(mm_tuning_1g BOOTARGS ${XUMEL_TUNING_SUITES} MEMORY 1024M
  EXPECT "Built 1 zonelists in Zone order, mobility grouping on\\.  Total pages: [0-9]+")
# A table for which no boot memory is left at any size stops the system.
xumel_boot_test(mm_boot_hash_panic BOOTARGS "xtest=boot_hash_panic"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "xtest: asking for a table with no boot memory left"
         "Kernel panic - not syncing: Failed to allocate Hopeless hash table"
  REJECT "boot_hash_table_alloc returned")
