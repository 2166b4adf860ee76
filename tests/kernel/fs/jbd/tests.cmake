# The journal on journal devices made by mke2fs -O journal_dev, 1024- and
# 4096-byte blocks, loaded into region disks.
set(jbd_image_dir ${CMAKE_CURRENT_BINARY_DIR}/jbd)
file(MAKE_DIRECTORY ${jbd_image_dir})
find_program(MKE2FS mke2fs PATHS /usr/sbin /sbin REQUIRED)
foreach(bs 1 4)
  math(EXPR bytes "${bs} * 1024")
  math(EXPR mb "4 + (${bs} - 1) * 4 / 3")
  add_custom_command(OUTPUT ${jbd_image_dir}/jdev${bs}k.img
    COMMAND rm -f ${jbd_image_dir}/jdev${bs}k.img
    COMMAND truncate -s ${mb}M ${jbd_image_dir}/jdev${bs}k.img
    COMMAND ${MKE2FS} -q -F -O journal_dev -b ${bytes} -U 6a6f7572-6e61-6c64-6576-696365000000 ${jbd_image_dir}/jdev${bs}k.img
    VERBATIM)
  list(APPEND XUMEL_BOARD_FILES ${jbd_image_dir}/jdev${bs}k.img)
endforeach()
xumel_boot_test(fs_jbd BOOTARGS "xtest=jbd,jbd_thread,jbd_file elevator=noop" TIMEOUT 300
  DTB_ARGS --region-disk jdev1k@0x0a000000:0x400000 --region-disk jdev4k@0x0a400000:0x800000
  RUNNER_ARGS --load ${jbd_image_dir}/jdev1k.img@0x0a000000 --load ${jbd_image_dir}/jdev4k.img@0x0a400000
  EXPECT "^kjournald starting.  Commit interval 5 seconds$"
         "^JBD: no valid journal superblock found$" "^JBD: unrecognised superblock format ID$"
         "^JBD: journal file too short$" "^JBD: Invalid start block of journal: 0$"
         "^JBD: Invalid start block of journal: 4096$" "^JBD: Unrecognised features on journal$"
         "^JBD: Journal too short \\(blocks 3-1025\\).$" "^JBD: recovery failed$"
         "^JBD: barrier-based sync failed on xtd[0-9]+ - disabling barriers$"
         "^Aborting journal on device xtd[0-9]+.$" "wants too many credits \\(1025 > 1024\\)$"
         "^JBD: Converting superblock from version 1 to 2.$"
         "^journal_bmap: journal block not found at offset 500 on xtd[0-9]+$"
         "^journal_init_inode: Cannnot locate journal superblock$" "^Journal length \\(1000 blocks\\) too short.$"
         "^JBD: Ignoring recovery information on journal$" "^JBD: Clearing recovery information on journal$"
  REJECT "Badness at" "Trying to free free buffer" "bad log_start_commit")
# Two committed transactions in the log at a power cut: debugfs's logdump
# shows their tags and the revoke, and the next boot replays them.
xumel_power_cut_test(fs_jbd_cut DISKS jdev1k@0x0a000000:0x400000=${jbd_image_dir}/jdev1k.img
  FIRST "xtest=jbd_cut elevator=noop" THEN "xtest=jbd_after_cut elevator=noop"
  CHECK ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/fs/jbd/logdump_check.py @jdev1k:cut@ @jdev1k@)
# The benchmarks need the journal device, so they boot as a plain entry
# labelled bench.
xumel_boot_test(fs_jbd_bench BOOTARGS "xtest=jbd_bench elevator=noop" LABELS bench
  EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+"
  DTB_ARGS --region-disk jdev1k@0x0a000000:0x400000 --region-disk jdev4k@0x0a400000:0x800000
  RUNNER_ARGS --load ${jbd_image_dir}/jdev1k.img@0x0a000000 --load ${jbd_image_dir}/jdev4k.img@0x0a400000)
# Random power cuts under the journal, many rounds.
xumel_boot_test(fs_jbd_soak BOOTARGS "xtest=jbd_soak elevator=noop" TIMEOUT 1800 LABELS soak
  DTB_ARGS --region-disk jdev1k@0x0a000000:0x400000 --region-disk jdev4k@0x0a400000:0x800000
  RUNNER_ARGS --load ${jbd_image_dir}/jdev1k.img@0x0a000000 --load ${jbd_image_dir}/jdev4k.img@0x0a400000)
