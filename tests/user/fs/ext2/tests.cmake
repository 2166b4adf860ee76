# ext2 volumes made by mke2fs -t ext2 (ext2_images.py), mounted by user
# programs through loop devices and region disks; every written image is
# saved and checked by e2fsck -fn and debugfs (ext3_files.py check).
set(ext2_images_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/ext2/ext2_images.py)
set(ext2_check_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/fs/ext3/ext3_files.py)
set(ext2_images_dir ${CMAKE_CURRENT_BINARY_DIR}/fs-ext2)
set(ext2_loop_names ro1k.img ro2k.img ro4k.img meta1k.img backup1k.img ext3.img recover.img rev0.img
    shift3.img shift40.img frag.img isize100.img bpg8193.img bpg0.img first.img past.img feature.img desc.img
    table.img root.img bad-images.txt)
set(ext2_images_outputs ${ext2_images_dir}/rw1k.img ${ext2_images_dir}/rw4k.img)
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
