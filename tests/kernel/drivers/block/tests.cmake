# RAM disks through bios, and the numbers and sizes the boot options set.
xumel_boot_test(drivers_block_brd BOOTARGS "xtest=brd" ONCE "^brd: module loaded$")
xumel_boot_test(drivers_block_brd_numbers BOOTARGS "xtest=brd_numbers brd.rd_nr=4 brd.max_part=3 ramdisk_size=0x1000")
xumel_bench_test(drivers_block_brd_bench SUITES brd_bench)
# Loop devices through bios on ramfs files, and the layout the boot options set.
xumel_boot_test(drivers_block_loop BOOTARGS "xtest=loop" ONCE "^loop: module loaded$"
  "^loop: transfer error block 1$"
  REJECT "^BUG" "Unable to handle kernel" "VFS: busy inodes")
xumel_boot_test(drivers_block_loop_numbers BOOTARGS "xtest=loop_numbers loop.max_part=15 max_loop=4")
