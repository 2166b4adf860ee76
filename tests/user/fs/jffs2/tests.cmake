# mkfs.jffs2 images at the partitions' offsets of the board's flash, read
# back against the host's tree; every image must come back unchanged.
set(JFFS2_IMAGES ${CMAKE_CURRENT_BINARY_DIR}/jffs2)
add_custom_command(
  OUTPUT ${JFFS2_IMAGES}/good.seed.img ${JFFS2_IMAGES}/bad.seed.img ${JFFS2_IMAGES}/tree.manifest
  COMMAND ${CMAKE_COMMAND} -E make_directory ${JFFS2_IMAGES}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/jffs2_images.py ${JFFS2_IMAGES}
          ${XUMEL_FLASH_TOOL}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/jffs2_images.py ${XUMEL_FLASH_TOOL} VERBATIM)
add_custom_target(jffs2-images ALL DEPENDS ${JFFS2_IMAGES}/good.seed.img)
xumel_user_program(fs/jffs2/jffs2_read_test)
xumel_user_test(user_fs_jffs2_read PROGRAMS fs/jffs2/jffs2_read_test
  FILES xtest/jffs2.manifest=${JFFS2_IMAGES}/tree.manifest
  FLASH ${JFFS2_IMAGES}/good.seed.img FLASH_CHECK ${JFFS2_IMAGES}/good.flash
  EXPECT "MTD: Attempt to mount non-MTD device \"/tmp/ram0\"" "jffs2: Too few erase blocks \\(2\\)"
         "MTD: MTD device with name \"nothing\" not found"
  REJECT "cut here" "Unable to handle kernel" "JFFS2 error")
xumel_user_program(fs/jffs2/jffs2_bad_test)
xumel_user_test(user_fs_jffs2_bad PROGRAMS fs/jffs2/jffs2_bad_test
  FILES xtest/jffs2.manifest=${JFFS2_IMAGES}/tree.manifest
  FLASH ${JFFS2_IMAGES}/bad.seed.img FLASH_CHECK ${JFFS2_IMAGES}/bad.flash
  EXPECT "Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes"
         "Magic bitmask is backwards at offset 0x00000000"
         "wrong data CRC in data node at"
         "would run over the end of the erase block"
         "Perhaps the file system was created with the wrong erase size"
         "has already been seen. Skipping"
  REJECT "cut here" "Unable to handle kernel")
