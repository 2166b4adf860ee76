# The MMU on the board's default 256 MB and on 1 GB, where low memory is
# capped at 768 MB. The CAM line is logged before any console exists, so
# the suites look for it in the log ring.
set(XUMEL_MMU_SUITES "xtest=mmu,mmu_pgtable,mmu_context,mmu_tlb")
xumel_boot_test(arch_mmu BOOTARGS ${XUMEL_MMU_SUITES}
  EXPECT "MMU: Allocated 1088 bytes of context maps for 255 contexts")
xumel_boot_test(arch_mmu_1g BOOTARGS ${XUMEL_MMU_SUITES} MEMORY 1024M
  EXPECT "MMU: Allocated 1088 bytes of context maps for 255 contexts")
# The rest of the memory set-up on the board's 256 MB, which has no high
# memory (mm_highmem_1g runs it on 1 GB).
xumel_boot_test(mm_highmem_none BOOTARGS "xtest=highmem_setup"
  EXPECT "Freeing initrd memory: 12k freed")
