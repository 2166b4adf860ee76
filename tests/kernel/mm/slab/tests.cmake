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
xumel_boot_test(mm_slab_bench BOOTARGS "xtest=slab_bench"
  EXPECT "bench: kmalloc\\+kfree 32 bytes: [0-9]+ instructions per pair"
         "bench: kmalloc\\+kfree 512 bytes: [0-9]+ instructions per pair")
# kfree of a page the allocator never gave out stops the system.
xumel_boot_test(mm_slab_kfree_stray BOOTARGS "xtest=slab_kfree_stray"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "xtest: freeing a plain page through kfree" "Kernel BUG at"
  REJECT "kfree returned")
