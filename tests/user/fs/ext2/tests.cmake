# ext2 volumes made by mke2fs -t ext2 (ext2_images.py), mounted by user
# programs through loop devices and region disks; every written image is
# saved and checked by e2fsck -fn and debugfs (ext3_files.py check).
set(ext2_images_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/ext2/ext2_images.py)
set(ext2_check_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/fs/ext3/ext3_files.py)
set(ext2_images_dir ${CMAKE_CURRENT_BINARY_DIR}/fs-ext2)
set(ext2_loop_names ro1k.img ro2k.img ro4k.img meta1k.img backup1k.img ext3.img recover.img rev0.img
    shift3.img shift40.img frag.img isize100.img bpg8193.img bpg0.img first.img past.img feature.img desc.img
    table.img root.img bad-images.txt rec0.img rec8.img across.img dirsize.img pointer.img indirect.img freei.img
    readonly.img runtime-images.txt pastend.img tablegoal.img)
set(ext2_images_outputs ${ext2_images_dir}/rw1k.img ${ext2_images_dir}/rw4k.img ${ext2_images_dir}/bench4k.img)
set(ext2_loop_files)
foreach(f ${ext2_loop_names})
  list(APPEND ext2_images_outputs ${ext2_images_dir}/${f})
  list(APPEND ext2_loop_files xtest/fs/ext2/${f}=${ext2_images_dir}/${f}:0644)
endforeach()
add_custom_command(OUTPUT ${ext2_images_outputs}
  COMMAND ${Python3_EXECUTABLE} ${ext2_images_tool} make ${ext2_images_dir}
  DEPENDS ${ext2_images_tool} VERBATIM)
list(APPEND XUMEL_BOARD_FILES ${ext2_images_outputs})

# Every geometry read and written, ext3 volumes, options, the state word
# and broken volumes, on loop devices.
xumel_user_program(fs/ext2/ext2_mount_test)
target_include_directories(user-fs-ext2-ext2_mount_test PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/user)
xumel_user_test(user_fs_ext2_mount PROGRAMS fs/ext2/ext2_mount_test TIMEOUT 180 FILES ${ext2_loop_files}
  EXPECT "reservations ON" "reservations OFF"
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: Busy inodes")

# Names, the block map, 10,000 names and the ioctls on a region disk; the
# saved disk is checked by e2fsck and debugfs.
set(ext2_write_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/user_fs_ext2_write.img)
xumel_user_program(fs/ext2/ext2_write_test)
target_include_directories(user-fs-ext2-ext2_write_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_fs_ext2_write PROGRAMS fs/ext2/ext2_write_test SUITES fs_block_dev_region_disk
  TIMEOUT 300 DTB_ARGS --region-disk xtbdev@0x0a000000:0x1000000
  RUNNER_ARGS --load ${ext2_images_dir}/rw1k.img@0x0a000000
              --region-save ${ext2_write_saved}@0x0a000000:0x1000000
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: Busy inodes" "EXT2-fs error")
add_test(NAME user_fs_ext2_write_saved COMMAND ${Python3_EXECUTABLE} ${ext2_check_tool} check ${ext2_write_saved}
  "cat /w/file|^hello ext2$" "stat /w/file|Links: 1" "stat /w/d2|Links: 3" "ls /w/d2|renamed"
  "stat /w/fast59|Fast link dest: \"/a{58}\"" "stat /w/slow60|Size: 60" "stat /w/wide|major/minor number: 0*8:300"
  "stat /levels|Size: 307200" "stat /levels|\\(268\\):" "ls /many|n09999" "stat /a/wide|User: 65534 +Group: 65534"
  "stat /a/plain|Generation: 19088743 " "stat /a/log|Flags: 0x20$" "stat /a/frozen|Flags: 0x10$" "cat /cut|^tail$")
set_tests_properties(user_fs_ext2_write PROPERTIES FIXTURES_SETUP user_fs_ext2_write)
set_tests_properties(user_fs_ext2_write_saved PROPERTIES FIXTURES_REQUIRED user_fs_ext2_write)

# The benchmarks: sequential writing and reading, names made and removed.
xumel_user_program(fs/ext2/ext2_bench)
xumel_user_test(user_fs_ext2_bench PROGRAMS fs/ext2/ext2_bench SUITES fs_block_dev_region_disk
  TIMEOUT 300 LABELS bench DTB_ARGS --region-disk xtbdev@0x0a000000:0x5000000
  RUNNER_ARGS --load ${ext2_images_dir}/bench4k.img@0x0a000000
  EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+"
  REJECT "^BUG" "Unable to handle kernel" "cut here" "EXT2-fs error")

# A power cut in a write loop: the synced files are whole after e2fsck.
set(ext2_cut_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/user_fs_ext2_cut.img)
xumel_user_program(fs/ext2/ext2_cut_test)
xumel_user_test(user_fs_ext2_cut PROGRAMS fs/ext2/ext2_cut_test SUITES fs_block_dev_region_disk
  TIMEOUT 180 LABELS soak DTB_ARGS --region-disk xtbdev@0x0a000000:0x1000000:cut=3000
  RUNNER_ARGS --power-cut --load ${ext2_images_dir}/rw4k.img@0x0a000000
              --region-save ${ext2_cut_saved}@0x0a000000:0x1000000
  EXPECT "ext2 cut: 32 files synced" "lost power after write 3000")
add_test(NAME user_fs_ext2_cut_check COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/ext2/ext2_cut_check.py ${ext2_cut_saved} 32 6000)
set_tests_properties(user_fs_ext2_cut PROPERTIES FIXTURES_SETUP user_fs_ext2_cut)
set_tests_properties(user_fs_ext2_cut_check PROPERTIES FIXTURES_REQUIRED user_fs_ext2_cut LABELS soak)

# The product's ext2 image, tried at its shell.
xumel_boot_test(user_fs_ext2_session IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  BOOTARGS "${XUMEL_PRODUCT_BOOTARGS}"
  RUNNER_ARGS --session ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/ext2/ext2.session)
