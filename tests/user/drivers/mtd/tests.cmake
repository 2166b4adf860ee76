# The board's flash (QEMU's pflash drive) through the MTD character devices,
# from a seed with patterns in mtd1 and the running boot ROM; the image is
# checked on the host afterwards.
xumel_flash_image(mtd_char --pattern 0xa00000:0x30000:1 --pattern 0xe20000:0x1e0000:5)
xumel_user_program(drivers/mtd/mtd_char_test)
target_include_directories(user-drivers-mtd-mtd_char_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_drivers_mtd_char PROGRAMS drivers/mtd/mtd_char_test
  FLASH ${XUMEL_FLASH_mtd_char} FLASH_CHECK ${CMAKE_CURRENT_LIST_DIR}/mtd_char.flash)
# Reading and programming the flash through the character device.
xumel_user_program(drivers/mtd/mtd_bench)
target_include_directories(user-drivers-mtd-mtd_bench PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_drivers_mtd_bench PROGRAMS drivers/mtd/mtd_bench FLASH ${XUMEL_FLASH_erased}
  LABELS bench EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
# A FAT volume made by mkfs.fat, copied onto /dev/mtdblock1, mounted and
# written on the board; the partition cut out of the flash image afterwards
# passes fsck.fat -n and reads back through mtools.
set(mtd_fat_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/drivers/mtd/mtd_fat.py)
set(mtd_fat_img ${CMAKE_CURRENT_BINARY_DIR}/flash/mtd1-fat.img)
add_custom_command(OUTPUT ${mtd_fat_img}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/flash
  COMMAND ${Python3_EXECUTABLE} ${mtd_fat_tool} make ${mtd_fat_img}
  DEPENDS ${mtd_fat_tool} VERBATIM)
xumel_user_program(drivers/mtd/mtd_fat_test)
xumel_user_test(user_drivers_mtd_fat PROGRAMS drivers/mtd/mtd_fat_test FLASH ${XUMEL_FLASH_erased}
  FILES xtest/drivers/mtd/mtd1-fat.img=${mtd_fat_img}:0644
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: Busy inodes" "Filesystem error")
add_test(NAME user_drivers_mtd_fat_checked
  COMMAND ${Python3_EXECUTABLE} ${mtd_fat_tool} check ${CMAKE_CURRENT_BINARY_DIR}/flash/user_drivers_mtd_fat.img)
set_tests_properties(user_drivers_mtd_fat PROPERTIES FIXTURES_SETUP mtd_fat)
set_tests_properties(user_drivers_mtd_fat_checked PROPERTIES FIXTURES_REQUIRED mtd_fat)
