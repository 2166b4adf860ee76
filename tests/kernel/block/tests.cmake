# The block layer on the test disk (tests/kernel/block/test_disk.h). Boots
# name noop where a suite counts the driver's requests one by one.
xumel_boot_test(block_core BOOTARGS "xtest=blk_core,blk_submit,blk_run,blk_elevator elevator=noop"
  EXPECT "^io scheduler noop registered \\(default\\)$" "^io scheduler cfq registered$")
# Submission bounces what a queue cannot reach (high memory needs the size).
xumel_boot_test(block_bounce BOOTARGS "xtest=blk_bounce elevator=noop" MEMORY 2048M TIMEOUT 60)
xumel_boot_test(block_requests BOOTARGS "xtest=blk_merge,blk_complete,blk_settings,blk_sysfs elevator=noop"
  REJECT "^NIP \\[[0-9a-f]+\\] blk_request_mark_mixed")
xumel_boot_test(block_ordered BOOTARGS "xtest=blk_barrier,blk_tag,blk_iopoll elevator=noop" TIMEOUT 180)
# Without "elevator=" the four built-in schedulers register in order and
# cfq is the default. A missing chosen scheduler is asked for as a module,
# reported and replaced by cfq; "as" names the anticipatory scheduler.
xumel_boot_test(block_default_scheduler BOOTARGS "xtest=blk_boot"
  EXPECT "^io scheduler noop registered$" "^io scheduler anticipatory registered$"
    "^io scheduler deadline registered$" "^io scheduler cfq registered \\(default\\)$"
  REJECT "xtest-modprobe: -q -- .*-iosched" "Default I/O scheduler not found")
xumel_boot_test(block_chosen_missing BOOTARGS "xtest=blk_boot elevator=bogus"
  EXPECT "^I/O scheduler bogus not found$" "xtest-modprobe: -q -- bogus-iosched"
    "^io scheduler cfq registered$")
xumel_boot_test(block_chosen_as BOOTARGS "xtest=blk_boot elevator=as"
  EXPECT "^io scheduler anticipatory registered \\(default\\)$" REJECT "xtest-modprobe: -q -- .*-iosched")
# A region disk of 1 MB: the board's RAM at 0x0a000000 filled from a host
# image, saved after the run and checked on the host.
set(block_region_seed ${CMAKE_CURRENT_BINARY_DIR}/block-region-seed.img)
set(block_region_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/block_region_disk.img)
set(block_region_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/block/region_image.py)
add_custom_command(OUTPUT ${block_region_seed}
  COMMAND ${Python3_EXECUTABLE} ${block_region_tool} make ${block_region_seed} 0x100000
  DEPENDS ${block_region_tool} VERBATIM)
list(APPEND XUMEL_BOARD_FILES ${block_region_seed})
xumel_boot_test(block_region_disk BOOTARGS "xtest=blk_region elevator=noop"
  DTB_ARGS --region-disk xtregion@0x0a000000:0x100000
  RUNNER_ARGS --load ${block_region_seed}@0x0a000000 --region-save ${block_region_saved}@0x0a000000:0x100000)
add_test(NAME block_region_disk_saved
  COMMAND ${Python3_EXECUTABLE} ${block_region_tool} check ${block_region_saved})
set_tests_properties(block_region_disk PROPERTIES FIXTURES_SETUP block_region)
set_tests_properties(block_region_disk_saved PROPERTIES FIXTURES_REQUIRED block_region)
# A power cut after the fourth write of a region disk, the saved medium
# booted again and checked on the host.
set(block_cut_seed ${CMAKE_CURRENT_BINARY_DIR}/block-cut-seed.img)
set(block_cut_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/block/region_cut_image.py)
add_custom_command(OUTPUT ${block_cut_seed}
  COMMAND ${Python3_EXECUTABLE} ${block_cut_tool} make ${block_cut_seed} 0x100000
  DEPENDS ${block_cut_tool} VERBATIM)
list(APPEND XUMEL_BOARD_FILES ${block_cut_seed})
xumel_power_cut_test(block_region_cut DISKS xtcut@0x0a000000:0x100000=${block_cut_seed} CUT xtcut=4
  FIRST "xtest=blk_region_cut elevator=noop" THEN "xtest=blk_region_after_cut elevator=noop"
  CHECK ${Python3_EXECUTABLE} ${block_cut_tool} check @xtcut@)
xumel_bench_test(block_bench SUITES blk_bench BOOTARGS "elevator=noop")
# Writers and readers verified against their last writes while the
# scheduler, the request count and merging change under them.
xumel_boot_test(block_soak BOOTARGS "xtest=blk_soak elevator=noop" TIMEOUT 1800 LABELS soak)
# Disks, majors and device numbers.
xumel_boot_test(block_genhd BOOTARGS "xtest=genhd elevator=noop" TIMEOUT 300)
# The I/O contexts and the three sorting schedulers driven by hand.
xumel_boot_test(block_iosched BOOTARGS "xtest=blk_ioc,blk_deadline,blk_as,blk_cfq")
xumel_bench_test(block_iosched_bench SUITES blk_iosched_bench)
# A verifying dd under each sorting scheduler.
foreach(sched deadline anticipatory cfq)
  xumel_boot_test(block_dd_soak_${sched} BOOTARGS "xtest=blk_iosched_soak elevator=${sched}"
    TIMEOUT 1800 LABELS soak)
endforeach()
xumel_boot_test(block_partitions BOOTARGS "xtest=partitions elevator=noop")
xumel_boot_test(block_scsi_ioctl BOOTARGS "xtest=scsi_ioctl,blk_map elevator=noop")
xumel_bench_test(block_genhd_bench SUITES genhd_bench BOOTARGS "elevator=noop")
