# RAM disks through bios, and the numbers and sizes the boot options set.
xumel_boot_test(drivers_block_brd BOOTARGS "xtest=brd" ONCE "^brd: module loaded$")
xumel_boot_test(drivers_block_brd_numbers BOOTARGS "xtest=brd_numbers brd.rd_nr=4 brd.max_part=3 ramdisk_size=0x1000")
xumel_bench_test(drivers_block_brd_bench SUITES brd_bench)
