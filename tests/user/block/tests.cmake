# Block-device nodes: the test disk the in-kernel set-up leaves registered,
# and the flash's block devices on an erased flash.
xumel_user_program(block/bdev_test)
xumel_user_test(user_block_bdev PROGRAMS block/bdev_test SUITES fs_block_dev_user_disk
  BOOTARGS "elevator=noop" FLASH ${XUMEL_FLASH_erased}
  REJECT "^BUG" "Unable to handle kernel" "VFS: busy inodes" "bdi-.* not registered" "Trying to free free buffer")
# 64 MB written by dd's pattern through a block-device node, buffered and
# direct, and through a tmpfs file, reported side by side.
xumel_user_program(block/dd_report)
xumel_user_test(user_block_dd_report PROGRAMS block/dd_report SUITES fs_direct_io_dd_disk
  BOOTARGS "elevator=noop"
  EXPECT "^dd: 64 MB through a block-device node: [0-9]+ instructions per 4 KB$"
         "^dd: 64 MB through a block-device node with O_DIRECT: [0-9]+ instructions per 4 KB$"
         "^dd: 64 MB through a tmpfs file: [0-9]+ instructions per 4 KB$")
