# The CD-ROM layer on the model drive, with a disc that xorriso made,
# carried in the test initramfs.
set(XUMEL_CD_IMAGE ${CMAKE_CURRENT_BINARY_DIR}/cd-images/disc.iso)
add_custom_command(OUTPUT ${XUMEL_CD_IMAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/cd-images
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/drivers/cdrom/cd_image.py
          ${XUMEL_CD_IMAGE}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/drivers/cdrom/cd_image.py VERBATIM)
xumel_initramfs(test-drivers_cdrom DIRS dev:0755 proc:0555 sys:0555 tmp:1777 xtest:0755
  xtest/cd:0755 FILES init=user-xtest-init xtest/cd/disc.iso=${XUMEL_CD_IMAGE})
xumel_boot_test(drivers_cdrom BOOTARGS "xtest=cdrom_layer,cdrom_ioctl" TIMEOUT 120
  INITRD ${XUMEL_INITRAMFS_test-drivers_cdrom}
  ONCE "^Uniform CD-ROM driver Revision: 3\\.20\\r?$")
# Before any drive: the settings and the info file of no drives, and no
# banner.
xumel_boot_test(drivers_cdrom_info BOOTARGS "xtest=cdrom_info"
  REJECT "Uniform CD-ROM driver")
