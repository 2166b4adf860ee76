# mkfs.jffs2 images at the partitions' offsets of the board's flash, read
# back against the host's tree; every image must come back unchanged.
set(JFFS2_IMAGES ${CMAKE_CURRENT_BINARY_DIR}/jffs2)
add_custom_command(
  OUTPUT ${JFFS2_IMAGES}/good.seed.img ${JFFS2_IMAGES}/bad.seed.img ${JFFS2_IMAGES}/odd.seed.img
         ${JFFS2_IMAGES}/fuzz.seed.img
         ${JFFS2_IMAGES}/tree.manifest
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
xumel_user_program(fs/jffs2/jffs2_odd_test)
xumel_user_test(user_fs_jffs2_odd PROGRAMS fs/jffs2/jffs2_odd_test
  FILES xtest/jffs2.manifest=${JFFS2_IMAGES}/tree.manifest
  FLASH ${JFFS2_IMAGES}/odd.seed.img FLASH_CHECK ${JFFS2_IMAGES}/odd.flash
  EXPECT "Incompatible feature node \\(0xe005\\) found at offset 0x0002000c"
         "Read-only compatible feature node \\(0xa006\\) found at offset 0x0002000c"
         "Perhaps the file system was created with the wrong erase size"
         "Old JFFS2 bitmask found at 0x0002000c"
         "has invalid CRC"
         "Node CRC failed on node at 0x0002003c"
         "has zeroes in name. Truncating to 2 chars"
         "appears to be a hard link"
         "JFFS2 compression type 0x07 not available."
  REJECT "cut here" "Unable to handle kernel")
# Random bit flips in the default image, four shares of them (soak).
xumel_user_program(fs/jffs2/jffs2_fuzz_test)
xumel_user_test(user_fs_jffs2_fuzz PROGRAMS fs/jffs2/jffs2_fuzz_test LABELS soak fuzz
  FLASH ${JFFS2_IMAGES}/fuzz.seed.img FLASH_CHECK ${JFFS2_IMAGES}/fuzz.flash
  REJECT "cut here" "Unable to handle kernel")
# Writing on a copy of the good image's mtd1; the host checks the partition
# with jffs2dump and jffs2reader afterwards.
xumel_user_program(fs/jffs2/jffs2_write_test)
xumel_user_test(user_fs_jffs2_write PROGRAMS fs/jffs2/jffs2_write_test TIMEOUT 300
  FLASH ${JFFS2_IMAGES}/good.seed.img FLASH_CHECK ${CMAKE_CURRENT_LIST_DIR}/write.flash
  REJECT "cut here" "Unable to handle kernel" "JFFS2 error" "Error garbage collecting")
# Power cuts while writing: the first boot is killed when the write loop
# prints line N, the second boots the same flash and checks what survived.
xumel_user_program(fs/jffs2/jffs2_cut_test)
# A mode of "gc" cuts while the writer collects.
function(jffs2_cut_case name n)
  cmake_parse_arguments(CUT "" "MODE" "" ${ARGN})
  set(common PROGRAMS fs/jffs2/jffs2_cut_test FILES xtest/jffs2.manifest=${JFFS2_IMAGES}/tree.manifest
    REJECT "cut here" "Unable to handle kernel" ${CUT_UNPARSED_ARGUMENTS})
  xumel_user_test(${name}_write BOOTARGS "jffs2cut=${CUT_MODE}write" FLASH ${JFFS2_IMAGES}/good.seed.img
    RUNNER_ARGS --no-suites --stop-on "^jffs2 cut line ${n}\\r?$" ${common})
  xumel_user_test(${name}_check BOOTARGS "jffs2cut=${CUT_MODE}check:${n}" DTB_ARGS --flash
    RUNNER_ARGS --pflash ${CMAKE_BINARY_DIR}/flash/${name}_write.img ${common})
  set_tests_properties(${name}_write PROPERTIES FIXTURES_SETUP ${name})
  set_tests_properties(${name}_check PROPERTIES FIXTURES_REQUIRED ${name})
  set(XUMEL_BOARD_FILES ${XUMEL_BOARD_FILES} PARENT_SCOPE)
endfunction()
foreach(n 0 3 26 37)
  jffs2_cut_case(user_fs_jffs2_cut${n} ${n})
endforeach()
# Cuts while the writer collects, once the partition has filled.
foreach(n 7 12 19)
  jffs2_cut_case(user_fs_jffs2_gccut${n} ${n} MODE gc)
endforeach()
# More cut points, spread by a fixed random draw (soak).
foreach(n 1 5 8 13 17 21 24 29 31 34 36 39)
  jffs2_cut_case(user_fs_jffs2_soakcut${n} ${n} LABELS soak)
endforeach()
# `make run` twice on one flash: a note written at the first shell is read
# at the second.
xumel_boot_test(user_fs_jffs2_note_first IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  FLASH ${XUMEL_FLASH_PRODUCT} RUNNER_ARGS --session ${CMAKE_CURRENT_LIST_DIR}/note_first.session)
xumel_boot_test(user_fs_jffs2_note_second IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  DTB_ARGS --flash RUNNER_ARGS --pflash ${CMAKE_BINARY_DIR}/flash/user_fs_jffs2_note_first.img
  --session ${CMAKE_CURRENT_LIST_DIR}/note_second.session)
set_tests_properties(user_fs_jffs2_note_first PROPERTIES FIXTURES_SETUP jffs2_note)
set_tests_properties(user_fs_jffs2_note_second PROPERTIES FIXTURES_REQUIRED jffs2_note)
# Creating and unlinking files on mtd1 (bench).
xumel_user_program(fs/jffs2/jffs2_bench)
xumel_user_test(user_fs_jffs2_bench PROGRAMS fs/jffs2/jffs2_bench LABELS bench
  FLASH ${JFFS2_IMAGES}/good.seed.img EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
# Writing 1 MiB of random bytes and 1 MiB of text on an erased mtd1 (bench).
xumel_user_program(fs/jffs2/jffs2_write_bench)
xumel_user_test(user_fs_jffs2_write_bench PROGRAMS fs/jffs2/jffs2_write_bench LABELS bench
  TIMEOUT 180 FLASH ${XUMEL_FLASH_erased} FLASH_CHECK ${CMAKE_CURRENT_LIST_DIR}/write_bench.flash
  EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+"
  REJECT "cut here" "Unable to handle kernel" "JFFS2 error")
