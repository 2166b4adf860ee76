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
# The same disk as a region disk from a seed image: patterns written
# through the node every way, and the saved medium compared on the host.
set(bdev_region_seed ${CMAKE_CURRENT_BINARY_DIR}/bdev-region-seed.img)
set(bdev_region_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/user_block_bdev_region.img)
set(bdev_region_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/block/region_check.py)
add_custom_command(OUTPUT ${bdev_region_seed}
  COMMAND ${Python3_EXECUTABLE} ${bdev_region_tool} make ${bdev_region_seed} 0x100000
  DEPENDS ${bdev_region_tool} VERBATIM)
list(APPEND XUMEL_BOARD_FILES ${bdev_region_seed})
xumel_user_program(block/bdev_region)
xumel_user_test(user_block_bdev_region PROGRAMS block/bdev_region SUITES fs_block_dev_region_disk
  BOOTARGS "elevator=noop" DTB_ARGS --region-disk xtbdev@0x0a000000:0x100000
  RUNNER_ARGS --load ${bdev_region_seed}@0x0a000000 --region-save ${bdev_region_saved}@0x0a000000:0x100000)
add_test(NAME user_block_bdev_region_saved
  COMMAND ${Python3_EXECUTABLE} ${bdev_region_tool} check ${bdev_region_saved})
set_tests_properties(user_block_bdev_region PROPERTIES FIXTURES_SETUP bdev_region)
set_tests_properties(user_block_bdev_region_saved PROPERTIES FIXTURES_REQUIRED bdev_region)
# A long mixed buffered, direct and mapped verify run.
xumel_user_program(block/bdev_soak)
xumel_user_test(user_block_bdev_soak PROGRAMS block/bdev_soak SUITES fs_block_dev_user_disk
  BOOTARGS "elevator=noop" LABELS soak TIMEOUT 900)
