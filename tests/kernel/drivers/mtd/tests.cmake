# The MTD table and partitions on RAM devices (the test board has no flash).
xumel_boot_test(drivers_mtd_core BOOTARGS "xtest=mtd_core,mtd_part")
# mtdblock and the block translation framework on RAM devices.
xumel_boot_test(drivers_mtd_block BOOTARGS "xtest=mtdblock elevator=noop")
