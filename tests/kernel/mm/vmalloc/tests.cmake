# The vmalloc window, ioremap once memory is up, and the mapping blocks, on
# 256 MB and on 1 GB (high memory behind vmalloc, a window of 236 MB).
# Bad frees only warn.
set(XUMEL_VMALLOC_REPORTS
  "Trying to vfree[(][)] nonexistent vm area [(]"
  "Trying to vfree[(][)] bad address [(]")
xumel_boot_test(mm_vmalloc BOOTARGS "xtest=vmalloc" EXPECT ${XUMEL_VMALLOC_REPORTS})
xumel_boot_test(mm_vmalloc_1g BOOTARGS "xtest=vmalloc" MEMORY 1024M EXPECT ${XUMEL_VMALLOC_REPORTS})
