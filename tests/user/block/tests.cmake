# Block-device nodes: the test disk the in-kernel set-up leaves registered,
# and the flash's block devices on an erased flash.
xumel_user_program(block/bdev_test)
xumel_user_test(user_block_bdev PROGRAMS block/bdev_test SUITES fs_block_dev_user_disk
  BOOTARGS "elevator=noop" FLASH ${XUMEL_FLASH_erased}
  REJECT "^BUG" "Unable to handle kernel" "VFS: busy inodes" "bdi-.* not registered" "Trying to free free buffer")
