# The boot allocator, the zone layout and the page allocator, on the
# board's 256 MB and on 1 GB (768 MB low memory and 256 MB high memory),
# with "mem=" limits and a movable zone. The memory summary is logged before
# the console registers; the suites read it in the log ring, the console
# replay lets the lines below check the exact figures.
set(XUMEL_MM_SUITES "xtest=page_alloc,bootmem,zone_layout,mem_summary")
set(XUMEL_MM_REPORTS
  "xtest: page allocation failure\\. order:0, mode:0x20$"
  "BUG: Bad page state in process xtest  pfn:"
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
xumel_bench_test(mm_page_bench SUITES page_bench)
# Freeing a page twice traps as a kernel bug and ends the run.
xumel_boot_test(mm_page_double_free BOOTARGS "xtest=page_double_free"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "xtest: freeing pfn [0-9a-f]+ again" "Kernel BUG at"
  REJECT "the second free returned")
# So does a reference dropped in line from a page already freed.
xumel_boot_test(mm_page_put_freed BOOTARGS "xtest=page_put_freed"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "xtest: dropping pfn [0-9a-f]+ again" "Kernel BUG at"
  REJECT "the drop of a freed page returned")
# Page faults and page tables in test address spaces, on the board's 256 MB
# and on 1 GB, where new user pages come from high memory.
set(XUMEL_FAULT_SUITES "xtest=mm_fault,mm_fault_file,mm_zap,mm_fork")
xumel_boot_test(mm_fault BOOTARGS ${XUMEL_FAULT_SUITES})
xumel_boot_test(mm_fault_1g BOOTARGS ${XUMEL_FAULT_SUITES} MEMORY 1024M)
# Bad entries are reported at most 60 times a minute; the suite taints the
# kernel, so it boots alone.
xumel_boot_test(mm_fault_bad_pte BOOTARGS "xtest=mm_bad_pte"
  EXPECT "BUG: Bad page map: 1 messages suppressed")
# A kernel access to a missing user mapping without a fix-up oopses.
xumel_boot_test(mm_fault_oops BOOTARGS "xtest=mm_fault_oops"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "Unable to handle kernel paging request for data at address 0x10001010"
         "Oops: Kernel access of bad area, sig: 11"
  REJECT "the load returned")
xumel_bench_test(mm_fault_bench SUITES mm_fault_bench)
# High-memory mappings on 1 GB (768 MB low memory, 256 MB high memory),
# with the rest of the memory set-up.
xumel_boot_test(mm_highmem_1g BOOTARGS "xtest=highmem,highmem_setup" MEMORY 1024M
  EXPECT "Freeing initrd memory: 12k freed")
# Unmapping a page that holds no slot traps as a kernel bug and ends the run.
xumel_boot_test(mm_highmem_unmap_trap BOOTARGS "xtest=highmem_unmap_trap"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "xtest: unmapping a page without a slot" "Kernel BUG at"
  REJECT "kunmap_high came back")
# Pinning, following and mapping user pages in test address spaces, on the
# board's 256 MB and on 1 GB, where user pages come from high memory.
xumel_boot_test(mm_user_pages BOOTARGS "xtest=user_pages")
xumel_boot_test(mm_user_pages_1g BOOTARGS "xtest=user_pages" MEMORY 1024M)
# The fast pinning path over mapped pages, counted in instructions.
xumel_bench_test(mm_gup_bench SUITES gup_bench)
# The slab allocator and the general allocator by size.
xumel_boot_test(mm_slab BOOTARGS "xtest=slab_kmalloc,slab_cache,slab_bad_free"
  EXPECT "SLUB: Genslabs=13, HWalign=32, Order=0-3, MinObjects=0, CPUs=1, Nodes=1"
         "BUG xt_checked: Object already free"
         "BUG xt_checked: Invalid object pointer 0x"
         "FIX xt_checked: Object at 0x[0-9a-f]+ not freed"
         "BUG xt_leaky: Objects remaining on kmem_cache_close\\(\\)"
         "SLUB xt_leaky: kmem_cache_destroy called for cache that still has objects\\."
  REJECT "SLUB: Unable to allocate memory")
# The boot options: the maximum order is capped at 14, merging can be off.
xumel_boot_test(mm_slab_options BOOTARGS "xtest=slab_options slub_max_order=20 slub_nomerge"
  EXPECT "SLUB: Genslabs=13, HWalign=32, Order=0-14, MinObjects=0, CPUs=1, Nodes=1")
# An alloc/free pair on the fast path, counted in instructions.
xumel_bench_test(mm_slab_bench SUITES slab_bench)
# kfree of a page the allocator never gave out stops the system.
xumel_boot_test(mm_slab_kfree_stray BOOTARGS "xtest=slab_kfree_stray"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "xtest: freeing a plain page through kfree" "Kernel BUG at"
  REJECT "kfree returned")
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
# The vmalloc window, ioremap once memory is up, and the mapping blocks, on
# 256 MB and on 1 GB (high memory behind vmalloc, a window of 236 MB).
# Bad frees only warn.
set(XUMEL_VMALLOC_REPORTS
  "Trying to vfree[(][)] nonexistent vm area [(]"
  "Trying to vfree[(][)] bad address [(]")
xumel_boot_test(mm_vmalloc BOOTARGS "xtest=vmalloc" EXPECT ${XUMEL_VMALLOC_REPORTS})
xumel_boot_test(mm_vmalloc_1g BOOTARGS "xtest=vmalloc" MEMORY 1024M EXPECT ${XUMEL_VMALLOC_REPORTS})
# Process mappings and their records in test address spaces, and the calls
# that change them; the reverse map also on 1 GB, where anonymous pages
# come from high memory.
xumel_boot_test(mm_mappings BOOTARGS
  "xtest=mm_mmap,mm_vma,mm_mapping_tree,mm_mprotect,mm_mremap,mm_mlock,mm_mincore")
xumel_boot_test(mm_rmap BOOTARGS "xtest=mm_rmap")
xumel_boot_test(mm_rmap_1g BOOTARGS "xtest=mm_rmap" MEMORY 1024M)
# The system page: its slots report a second request and a full table.
xumel_boot_test(mm_syspage BOOTARGS "xtest=mm_syspage"
  EXPECT "Process [0-9]+, xtest-task: duplicate task ustime index [0-9]+"
         "Process [0-9]+, xtest-task: export task ustime failed")
# The page-table walker, memory pools and the small utilities.
xumel_boot_test(mm_utilities BOOTARGS "xtest=mm_pagewalk,mm_mempool,mm_util")
xumel_bench_test(mm_mapping_bench SUITES mm_mapping_bench)
# The LRU lists and the page cache, read-ahead, dirty accounting and
# write-back, truncation and the generic file paths, on ramfs and a test
# disk whose pages are read and written by counting operations.
xumel_boot_test(mm_pagecache BOOTARGS "xtest=mm_lru,mm_pagecache,mm_readahead,mm_filemap")
# The LRU batches on 1 GB, where a batch holds pages of low and high memory.
xumel_boot_test(mm_lru_1g BOOTARGS "xtest=mm_lru" MEMORY 1024M)
xumel_boot_test(mm_writeback BOOTARGS "xtest=mm_writeback,mm_truncate")
xumel_bench_test(mm_pagecache_bench SUITES mm_pagecache_bench)
# Shared-memory pages and tmpfs mounts, and memory and file advice and
# nonlinear mappings over them, on the board's 256 MB and on 1 GB, where
# their pages come from high memory. Bad options name themselves.
set(XUMEL_SHMEM_SUITES "xtest=mm_shmem,mm_tmpfs,mm_madvise,mm_fremap,mm_fadvise,mm_mmu_context")
set(XUMEL_SHMEM_REPORTS
  "tmpfs: Bad value '1Mx' for mount option 'size'"
  "tmpfs: No value for mount option 'size'"
  "tmpfs: Bad mount option nosuch"
  "tmpfs: Bad value 'default' for mount option 'mpol'")
xumel_boot_test(mm_shmem BOOTARGS "${XUMEL_SHMEM_SUITES}" EXPECT ${XUMEL_SHMEM_REPORTS})
xumel_boot_test(mm_shmem_1g BOOTARGS "${XUMEL_SHMEM_SUITES}" MEMORY 1024M
  EXPECT ${XUMEL_SHMEM_REPORTS})
# Reclaim: the allocation loop served from the page cache, the page-list
# pass, shrinkers and the unevictable rescans, on 256 MB and on 1 GB,
# where the cache and the loop's pages are high memory.
xumel_boot_test(mm_vmscan BOOTARGS "xtest=mm_vmscan" TIMEOUT 120)
xumel_boot_test(mm_vmscan_1g BOOTARGS "xtest=mm_vmscan" MEMORY 1024M TIMEOUT 120)
# The out-of-memory killer among test processes, and a real shortage, on
# 256 MB and on 1 GB; each kill names its victim.
xumel_boot_test(mm_oom BOOTARGS "xtest=mm_oom" TIMEOUT 120
  EXPECT "Out of memory: kill process [0-9]+ \\(xt-big\\) score 2048 or a child")
xumel_boot_test(mm_oom_1g BOOTARGS "xtest=mm_oom" MEMORY 1024M TIMEOUT 120
  EXPECT "Out of memory: kill process [0-9]+ \\(xt-big\\) score 2048 or a child")

# Swap slots on areas made in memory: priorities, clusters, counts,
# saturation, the read-ahead window, the token.
xumel_boot_test(mm_swap BOOTARGS "xtest=mm_swap" TIMEOUT 60
  EXPECT "swap_free: Unused swap offset entry 0[0-9a-f]{7}" "swap_dup: Bad swap file entry e8000001"
    "swap_dup: swap entry overflow" REJECT "highmem bounce pool")

# Swap I/O on a test disk: a page out and back, a slot with no user freed
# at the write, failed writes and reads reported with the page kept, and
# swapoff draining pages in each state (cached, on disk, mapped with the
# slot kept by the cache alone) from two address spaces.
xumel_boot_test(mm_swap_io BOOTARGS "xtest=mm_swap_io" TIMEOUT 60
  EXPECT "Write-error on swap-device \\(240:[0-9]+:[0-9]+\\)" "Read-error on swap-device \\(240:[0-9]+:[0-9]+\\)")
# Page migration of anonymous pages, in-kernel only.
xumel_boot_test(mm_migrate BOOTARGS "xtest=mm_migrate" TIMEOUT 60)
# Bounce buffers at 2 GB, where high memory makes the pool; a queue that
# asks for ISA bouncing makes the other.
xumel_boot_test(mm_bounce BOOTARGS "xtest=mm_bounce" MEMORY 2048M TIMEOUT 60
  EXPECT "highmem bounce pool size: 64 pages" "isa bounce pool size: 16 pages")
# Swap-out, a fault from the swap cache and one from the disk, a page each,
# on a RAM disk.
xumel_bench_test(mm_swap_bench SUITES mm_swap_bench)
# Flag updates with interrupts on, stepped, against a write-back's end
# between any two instructions.
# Stepping raises debug interrupts that icount does not allow.
xumel_boot_test(mm_flag_irq BOOTARGS "xtest=mm_flag_irq" RUNNER_ARGS --icount=)
