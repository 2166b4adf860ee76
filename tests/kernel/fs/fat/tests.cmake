# FAT time stamps: the encoding cases, the 1980 floor, the time zone.
xumel_boot_test(fs_fat_time BOOTARGS "xtest=fat_time")
# File handles on the host-made FAT12 and FAT32 images (fat_images.py).
set(fat_handle_imgs ${CMAKE_CURRENT_BINARY_DIR}/fs-fat)
list(APPEND XUMEL_BOARD_FILES ${fat_handle_imgs}/fat12.img ${fat_handle_imgs}/fat32.img)
xumel_boot_test(fs_fat_handles BOOTARGS "xtest=fat_handles" TIMEOUT 120
  DTB_ARGS --region-disk xtfat12@0x0a000000:0x100000 --region-disk xtfat32@0x0b000000:0x2200000
  RUNNER_ARGS --load ${fat_handle_imgs}/fat12.img@0x0a000000 --load ${fat_handle_imgs}/fat32.img@0x0b000000
  REJECT "VFS: Busy inodes" "Filesystem error" "^BUG" "cut here")
# A file's growth on the FAT32 image: the FAT buffers it keeps, given back;
# failed writes of the FAT. The volume it leaves must satisfy fsck.fat -n.
set(fat_grow_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/fs_fat_grow.img)
xumel_boot_test(fs_fat_grow BOOTARGS "xtest=fat_grow" TIMEOUT 120
  DTB_ARGS --region-disk xtfat32@0x0b000000:0x2200000
  RUNNER_ARGS --load ${fat_handle_imgs}/fat32.img@0x0b000000 --region-save ${fat_grow_saved}@0x0b000000:0x2200000
  REJECT "VFS: Busy inodes" "Filesystem error" "^BUG" "cut here")
add_test(NAME fs_fat_grow_saved
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/fat/fat_images.py check ${fat_grow_saved})
set_tests_properties(fs_fat_grow PROPERTIES FIXTURES_SETUP fs_fat_grow)
set_tests_properties(fs_fat_grow_saved PROPERTIES FIXTURES_REQUIRED fs_fat_grow)
