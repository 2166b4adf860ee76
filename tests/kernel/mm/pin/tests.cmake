# Pinning, following and mapping user pages in test address spaces, on the
# board's 256 MB and on 1 GB, where user pages come from high memory.
xumel_boot_test(mm_user_pages BOOTARGS "xtest=user_pages")
xumel_boot_test(mm_user_pages_1g BOOTARGS "xtest=user_pages" MEMORY 1024M)
# The fast pinning path over mapped pages, counted in instructions.
xumel_boot_test(mm_gup_bench BOOTARGS "xtest=gup_bench"
  EXPECT "bench: get_user_pages_fast: [0-9]+ instructions per page")
