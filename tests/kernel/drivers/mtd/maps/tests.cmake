# The board's flash on QEMU's pflash chip, from the start-up notices on (the
# suite binds the driver again, so they come twice); the image is checked on
# the host afterwards.
xumel_flash_image(physmap --pattern 0xe20000:0x1e0000:5)
xumel_boot_test(drivers_mtd_physmap BOOTARGS "xtest=physmap"
  FLASH ${XUMEL_FLASH_physmap} FLASH_CHECK ${CMAKE_CURRENT_LIST_DIR}/physmap.flash
  EXPECT "^physmap platform flash device: 01000000 at f00000000$"
       "^physmap-flash\\.0: Found 1 x16 devices at 0x0 in 16-bit bank$"
       "^ Intel/Sharp Extended Query Table at 0x0031$"
       "^Using buffer write method$"
       "^Using physmap partition information$"
       "^Creating 6 MTD partitions on \"physmap-flash\\.0\":$"
       "^0x000000000000-0x000000a00000 : \"Crashdump\"$"
       "^0x000000a00000-0x000000c00000 : \"VEDL Data\"$"
       "^0x000000c00000-0x000000c20000 : \"NVRAM Backup\"$"
       "^0x000000c20000-0x000000e00000 : \"Upgrade Boot Rom\"$"
       "^0x000000e00000-0x000000e20000 : \"NVRAM\"$"
       "^0x000000e20000-0x000001000000 : \"Running Boot Rom\"$")
# mtdblock writing 1 MiB of mtd1 in order on the board's flash; the image is
# checked on the host afterwards.
xumel_boot_test(drivers_mtd_block_bench BOOTARGS "xtest=mtdblock_bench elevator=noop" LABELS bench
  FLASH ${XUMEL_FLASH_erased} FLASH_CHECK ${CMAKE_CURRENT_LIST_DIR}/mtdblock_bench.flash
  EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
