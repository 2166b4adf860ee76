# The boot allocator, the zone layout and the page allocator, on the
# board's 256 MB and on 1 GB (768 MB low memory and 256 MB high memory),
# with "mem=" limits and a movable zone. The memory summary is logged before
# the console registers; the suites read it in the log ring, the console
# replay lets the lines below check the exact figures.
set(XUMEL_MM_SUITES "xtest=page_alloc,bootmem,zone_layout,mem_summary")
set(XUMEL_MM_REPORTS
  "swapper: page allocation failure\\. order:0, mode:0x20$"
  "BUG: Bad page state in process swapper  pfn:"
  "bootmem::__reserve nid=")
xumel_boot_test(mm_page_alloc BOOTARGS ${XUMEL_MM_SUITES}
  EXPECT "Memory: [0-9]+k/262144k available" "Zone PFN ranges:" ${XUMEL_MM_REPORTS})
xumel_boot_test(mm_page_alloc_1g BOOTARGS ${XUMEL_MM_SUITES} MEMORY 1024M
  EXPECT "Memory: [0-9]+k/1048576k available"
         "  HighMem  0x00030000 -> 0x00040000" ${XUMEL_MM_REPORTS})
xumel_boot_test(mm_mem_limit BOOTARGS "xtest=mem_summary,page_alloc mem=128M"
  EXPECT "Memory: [0-9]+k/131072k available")
xumel_boot_test(mm_mem_limit_1g BOOTARGS "xtest=mem_summary,page_alloc mem=512M" MEMORY 1024M
  EXPECT "Memory: [0-9]+k/524288k available"
         "  HighMem  0x00020000 -> 0x00020000")
# 64 MB of the 256 MB become the movable zone, from the top.
xumel_boot_test(mm_movablecore BOOTARGS "xtest=mem_summary,page_alloc movablecore=64M"
  EXPECT "Movable zone start PFN for each node\n  Node 0: 49152")
# The single-page fast path, counted in instructions.
xumel_boot_test(mm_page_bench BOOTARGS "xtest=page_bench"
  EXPECT "bench: page alloc\\+free order 0: [0-9]+ instructions per pair")
# Freeing a page twice traps as a kernel bug and ends the run.
xumel_boot_test(mm_page_double_free BOOTARGS "xtest=page_double_free"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "xtest: freeing pfn [0-9a-f]+ again" "Kernel BUG at"
  REJECT "the second free returned")
