# The block layer on the test disk (tests/kernel/block/test_disk.h). Boots
# name noop so that no queue asks for the missing default scheduler's module.
xumel_boot_test(block_core BOOTARGS "xtest=blk_core,blk_submit,blk_run,blk_elevator elevator=noop"
  EXPECT "^io scheduler noop registered \\(default\\)$")
xumel_boot_test(block_requests BOOTARGS "xtest=blk_merge,blk_complete,blk_settings,blk_sysfs elevator=noop")
xumel_boot_test(block_ordered BOOTARGS "xtest=blk_barrier,blk_tag,blk_iopoll elevator=noop" TIMEOUT 180)
# Without "elevator=" the default (cfq) is asked for as a module and is
# missing: noop serves. A missing chosen scheduler is reported first; "as"
# names the anticipatory scheduler and its module.
xumel_boot_test(block_default_scheduler BOOTARGS "xtest=blk_boot"
  EXPECT "^io scheduler noop registered$" "xtest-modprobe: -q -- cfq-iosched")
xumel_boot_test(block_chosen_missing BOOTARGS "xtest=blk_boot elevator=bogus"
  EXPECT "^I/O scheduler bogus not found$" "xtest-modprobe: -q -- bogus-iosched")
xumel_boot_test(block_chosen_as BOOTARGS "xtest=blk_boot elevator=as"
  EXPECT "^I/O scheduler anticipatory not found$" "xtest-modprobe: -q -- as-iosched")
