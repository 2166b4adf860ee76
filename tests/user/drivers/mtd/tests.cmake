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
