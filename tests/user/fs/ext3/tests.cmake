# ext3 volumes made by mke2fs -d (ext3_trees.py) on region disks, mounted
# by user programs; every written image is saved and checked by e2fsck -fn
# and debugfs (ext3_files.py check).
set(ext3_trees_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/ext3/ext3_trees.py)
set(ext3_check_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/fs/ext3/ext3_files.py)
set(ext3_trees_dir ${CMAKE_CURRENT_BINARY_DIR}/fs-ext3)
set(ext3_trees_images ${ext3_trees_dir}/names1k.img ${ext3_trees_dir}/plain4k.img)
add_custom_command(OUTPUT ${ext3_trees_images}
  COMMAND ${Python3_EXECUTABLE} ${ext3_trees_tool} make ${ext3_trees_dir}
  DEPENDS ${ext3_trees_tool} VERBATIM)
list(APPEND XUMEL_BOARD_FILES ${ext3_trees_images})

set(ext3_names_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/user_fs_ext3_names.img)
xumel_user_program(fs/ext3/ext3_names_test)
target_include_directories(user-fs-ext3-ext3_names_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_fs_ext3_names PROGRAMS fs/ext3/ext3_names_test SUITES fs_block_dev_region_disk
  TIMEOUT 300 DTB_ARGS --region-disk xtbdev@0x0a000000:0x1000000
  RUNNER_ARGS --load ${ext3_trees_dir}/names1k.img@0x0a000000
              --region-save ${ext3_names_saved}@0x0a000000:0x1000000
  EXPECT "^EXT3 FS on xtd0, internal journal$" "^EXT3-fs: mounted filesystem with writeback data mode\\.$"
         "EXT3-fs: resize option only available for remount"
         "ext3: No journal on filesystem on xtd0"
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: Busy inodes" "EXT3-fs error")
add_test(NAME user_fs_ext3_names_saved COMMAND ${Python3_EXECUTABLE} ${ext3_check_tool} check ${ext3_names_saved}
  "ls -l /w|fast" "ls -l /w|fifo" "stat /w/file|Links: 2" "htree /grow|Indirect levels: 0"
  "ls /many|n11999" "stat /w/d2|Links: 3")
set_tests_properties(user_fs_ext3_names PROPERTIES FIXTURES_SETUP user_fs_ext3_names)
set_tests_properties(user_fs_ext3_names_saved PROPERTIES FIXTURES_REQUIRED user_fs_ext3_names)
