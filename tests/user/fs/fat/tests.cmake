# FAT images made by mkfs.fat and filled by mtools on the host, mounted
# through a loop device; the images are checked by fsck.fat after the run.
set(fat_img_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/fat/fat_images.py)
set(fat_img_dir ${CMAKE_CURRENT_BINARY_DIR}/fs-fat)
set(fat_img_names fat12.img fat16.img fat32.img empty12.img bad-media.img bad-reserved.img bad-fats.img
    bad-cluster.img bad-fatlen.img loop.img free-chain.img outside.img bad-sum.img bad-order.img
    small32.img bad-fsinfo.img full-dir.img bench16.img geo-512x64.img geo-2048x2.img geo-4096x1.img
    geo-16x1fat.img big.bin fat-images.txt fat32-chain.txt)
set(fat_img_outputs)
set(fat_img_files)
foreach(img ${fat_img_names})
  list(APPEND fat_img_outputs ${fat_img_dir}/${img})
  list(APPEND fat_img_files xtest/fs/fat/${img}=${fat_img_dir}/${img}:0644)
endforeach()
add_custom_command(OUTPUT ${fat_img_outputs}
  COMMAND ${Python3_EXECUTABLE} ${fat_img_tool} make ${fat_img_dir}
  DEPENDS ${fat_img_tool} VERBATIM)
xumel_user_program(fs/fat/fat_read_test)
target_include_directories(user-fs-fat-fat_read_test PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/user)
xumel_user_test(user_fs_fat_read PROGRAMS fs/fat/fat_read_test TIMEOUT 180 FILES ${fat_img_files}
  EXPECT "FAT: Unrecognized mount option \"foo\" or missing value"
         "FAT: codepage cp850 not found" "FAT: IO charset utf8 not found"
         "FAT: utf8 is not a recommended IO charset"
         "FAT: invalid media value \\(0xf1\\)" "FAT: bogus number of reserved sectors"
         "FAT: bogus number of FAT structure" "FAT: bogus sectors per cluster 3"
         "FAT: count of clusters too big"
         "VFS: Can't find a valid FAT filesystem on dev loop2"
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: Busy inodes" "Filesystem error")
add_test(NAME user_fs_fat_read_images
  COMMAND ${Python3_EXECUTABLE} ${fat_img_tool} check ${fat_img_dir}/fat12.img
          ${fat_img_dir}/fat16.img ${fat_img_dir}/fat32.img)
# Writing: the images the program changed, copied onto a region disk,
# checked on the host by fsck.fat and mtools.
set(fat_write_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/user_fs_fat_write.img)
xumel_user_program(fs/fat/fat_write_test)
target_include_directories(user-fs-fat-fat_write_test PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/user)
xumel_user_test(user_fs_fat_write PROGRAMS fs/fat/fat_write_test SUITES fs_block_dev_region_disk
  BOOTARGS "elevator=noop" TIMEOUT 300 FILES ${fat_img_files}
  DTB_ARGS --region-disk xtbdev@0x0a000000:0x4000000
  RUNNER_ARGS --region-save ${fat_write_saved}@0x0a000000:0x4000000
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: Busy inodes" "Filesystem error")
add_test(NAME user_fs_fat_write_saved
  COMMAND ${Python3_EXECUTABLE} ${fat_img_tool} check-written ${fat_write_saved} ${fat_img_dir})
set_tests_properties(user_fs_fat_write PROPERTIES FIXTURES_SETUP fat_write)
set_tests_properties(user_fs_fat_write_saved PROPERTIES FIXTURES_REQUIRED fat_write)
# The product's vfat image, tried at its shell.
xumel_boot_test(user_fs_fat_session IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  BOOTARGS "${XUMEL_PRODUCT_BOOTARGS}"
  RUNNER_ARGS --session ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/fat/fat.session)
# Damaged volumes: chains, long names, FSINFO, under the errors= policies.
xumel_user_program(fs/fat/fat_errors_test)
target_include_directories(user-fs-fat-fat_errors_test PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/user)
xumel_user_test(user_fs_fat_errors PROGRAMS fs/fat/fat_errors_test TIMEOUT 180 FILES ${fat_img_files}
  EXPECT "FAT: Filesystem error \\(dev loop2\\)"
         "fat_get_cluster: detected the cluster chain loop \\(i_pos [0-9]+\\)"
         "fat_get_cluster: invalid cluster chain \\(i_pos [0-9]+\\)"
         "invalid access to FAT \\(entry 0x00000ff0\\)"
         "FAT: Invalid FSINFO signature: 0x41615200, 0x61417272 \\(sector = 1\\)"
  ONCE "File system has been set read-only"
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: Busy inodes")
xumel_user_program(fs/fat/fat_panic_test)
target_include_directories(user-fs-fat-fat_panic_test PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/user)
xumel_user_test(user_fs_fat_panic PROGRAMS fs/fat/fat_panic_test TIMEOUT 60
  FILES xtest/fs/fat/free-chain.img=${fat_img_dir}/free-chain.img:0644
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "^Kernel panic - not syncing:     FAT fs panic from previous error$"
  REJECT "^xtest: [0-9]+ passed")
# The benchmarks: sequential writing and reading, names made and removed.
xumel_user_program(fs/fat/fat_bench)
target_include_directories(user-fs-fat-fat_bench PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/user)
xumel_user_test(user_fs_fat_bench PROGRAMS fs/fat/fat_bench TIMEOUT 300 LABELS bench
  FILES xtest/fs/fat/bench16.img=${fat_img_dir}/bench16.img:0644
  EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
# Random damage to an image, mounted, walked and written: a soak.
xumel_user_program(fs/fat/fat_fuzz)
target_include_directories(user-fs-fat-fat_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/user)
xumel_user_test(user_fs_fat_fuzz PROGRAMS fs/fat/fat_fuzz TIMEOUT 1800 LABELS soak fuzz
  FILES xtest/fs/fat/fat12.img=${fat_img_dir}/fat12.img:0644
  EXPECT "fat_fuzz: [0-9]+ of 2000 damaged images mounted"
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: Busy inodes")
