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
# Partitions, block ioctls and SCSI commands: region disks holding a
# master boot record by sfdisk and an Apple map by parted, left registered by the
# in-kernel set-up; the saved master-boot-record medium still holds its table.
set(block_pt_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/block/partition_images.py)
set(block_pt_dir ${CMAKE_CURRENT_BINARY_DIR}/block-partitions)
add_custom_command(OUTPUT ${block_pt_dir}/mbr.img ${block_pt_dir}/mbr-layout.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${block_pt_dir}
  COMMAND ${Python3_EXECUTABLE} ${block_pt_tool} mbr ${block_pt_dir}/mbr.img ${block_pt_dir}/mbr-layout.txt
  DEPENDS ${block_pt_tool} VERBATIM)
add_custom_command(OUTPUT ${block_pt_dir}/mac.img ${block_pt_dir}/mac-layout.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${block_pt_dir}
  COMMAND ${Python3_EXECUTABLE} ${block_pt_tool} mac ${block_pt_dir}/mac.img ${block_pt_dir}/mac-layout.txt
  DEPENDS ${block_pt_tool} VERBATIM)
list(APPEND XUMEL_BOARD_FILES ${block_pt_dir}/mbr.img ${block_pt_dir}/mac.img)
set(block_pt_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/user_block_partitions_mbr.img)
xumel_user_program(block/partition_test)
target_include_directories(user-block-partition_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_block_partitions PROGRAMS block/partition_test SUITES scsi_disks
  BOOTARGS "elevator=noop" TIMEOUT 120
  FILES xtest/block/mbr-layout.txt=${block_pt_dir}/mbr-layout.txt:0644
        xtest/block/mac-layout.txt=${block_pt_dir}/mac-layout.txt:0644
  DTB_ARGS --region-disk xtmbr@0x0a000000:0x400000 --region-disk xtmac@0x0a400000:0x200000
  RUNNER_ARGS --load ${block_pt_dir}/mbr.img@0x0a000000 --load ${block_pt_dir}/mac.img@0x0a400000
              --region-save ${block_pt_saved}@0x0a000000:0x400000
  EXPECT "^ xts0: p1 p2 < p5 p6 p7 > p3 p4$" "^ xts1: \\[mac\\] p1 p2 p3 p4 p5 p6 p7$"
         "^ xtbig: unknown partition table$"
  REJECT "^BUG" "Unable to handle kernel" "Badness")
add_test(NAME user_block_partitions_saved
  COMMAND ${Python3_EXECUTABLE} ${block_pt_tool} check-mbr ${block_pt_saved} ${block_pt_dir}/mbr-layout.txt)
set_tests_properties(user_block_partitions PROPERTIES FIXTURES_SETUP block_partitions)
set_tests_properties(user_block_partitions_saved PROPERTIES FIXTURES_REQUIRED block_partitions)
# RAM disks through their nodes.
xumel_user_program(block/ramdisk_test)
xumel_user_test(user_block_ramdisk PROGRAMS block/ramdisk_test
  REJECT "^BUG" "Unable to handle kernel" "cut here")
# Loop devices through their nodes, booted with partitions on loop devices.
xumel_user_program(block/loop_test)
target_include_directories(user-block-loop_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_block_loop PROGRAMS block/loop_test BOOTARGS "loop.max_part=7"
  EXPECT "^ loop0: p1 p2$"
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: busy inodes")
# File-system images by their makers through loop devices, written back
# at an offset and left on a region disk that their checkers read.
set(loop_img_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/block/loop_images.py)
set(loop_img_dir ${CMAKE_CURRENT_BINARY_DIR}/block-loop)
set(loop_img_names loop-e2-1k.img loop-e2-4k.img loop-fat.img loop-iso.img)
set(loop_img_outputs ${loop_img_dir}/loop-images.txt)
set(loop_img_files xtest/block/loop-images.txt=${loop_img_dir}/loop-images.txt:0644)
foreach(img ${loop_img_names})
  list(APPEND loop_img_outputs ${loop_img_dir}/${img})
  list(APPEND loop_img_files xtest/block/${img}=${loop_img_dir}/${img}:0644)
endforeach()
add_custom_command(OUTPUT ${loop_img_outputs}
  COMMAND ${Python3_EXECUTABLE} ${loop_img_tool} make ${loop_img_dir}
  DEPENDS ${loop_img_tool} VERBATIM)
set(loop_img_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/user_block_loop_images.img)
xumel_user_program(block/loop_images)
target_include_directories(user-block-loop_images PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_block_loop_images PROGRAMS block/loop_images SUITES fs_block_dev_region_disk
  BOOTARGS "elevator=noop" TIMEOUT 120 FILES ${loop_img_files}
  DTB_ARGS --region-disk xtbdev@0x0a000000:0x400000
  RUNNER_ARGS --region-save ${loop_img_saved}@0x0a000000:0x400000
  REJECT "^BUG" "Unable to handle kernel" "cut here")
add_test(NAME user_block_loop_images_saved
  COMMAND ${Python3_EXECUTABLE} ${loop_img_tool} check ${loop_img_saved} ${loop_img_dir})
set_tests_properties(user_block_loop_images PROPERTIES FIXTURES_SETUP loop_images)
set_tests_properties(user_block_loop_images_saved PROPERTIES FIXTURES_REQUIRED loop_images)
# 64 MB read from a ramfs file and through a loop device over it, reported
# side by side.
xumel_user_program(block/loop_read_report)
target_include_directories(user-block-loop_read_report PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_block_loop_read_report PROGRAMS block/loop_read_report
  EXPECT "^loop: 64 MB read from a ramfs file: [0-9]+ instructions per 4 KB$"
         "^loop: 64 MB read through a loop device over it: [0-9]+ instructions per 4 KB$"
         "^loop: 64 MB read through a loop device over it with O_DIRECT: [0-9]+ instructions per 4 KB$")
