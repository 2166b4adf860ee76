# ISO 9660 images made by xorriso and genisoimage on the host (the bad ones
# patched copies), mounted through a loop device.
set(iso_img_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/isofs/iso_images.py)
set(iso_img_dir ${CMAKE_CURRENT_BINARY_DIR}/fs-isofs)
set(iso_img_names rrj.iso rr-hidden.iso plain.iso sections.iso joliet.iso joliet-cjk.iso zf32.iso zf64.iso
    zf128.iso multi.iso names.iso bad-short.iso bad-zone.iso bad-root.iso bad-ce-far.iso bad-ce-loop.iso
    bad-zf11.iso bad-zf18.iso bad-zf-alg.iso bad-zf-table.iso rr-expect.txt rr-sums.txt mx.bin gp.bin
    zbig.txt multi-sessions.txt bad-images.txt joliet-expect.txt)
set(iso_img_outputs)
set(iso_img_files)
foreach(img ${iso_img_names})
  list(APPEND iso_img_outputs ${iso_img_dir}/${img})
  list(APPEND iso_img_files xtest/fs/isofs/${img}=${iso_img_dir}/${img}:0644)
endforeach()
add_custom_command(OUTPUT ${iso_img_outputs}
  COMMAND ${Python3_EXECUTABLE} ${iso_img_tool} make ${iso_img_dir}
  DEPENDS ${iso_img_tool} VERBATIM)
xumel_user_program(fs/isofs/iso_read_test)
target_include_directories(user-fs-isofs-iso_read_test PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/user)
xumel_user_test(user_fs_isofs_read PROGRAMS fs/isofs/iso_read_test SUITES isofs TIMEOUT 240
  FILES ${iso_img_files}
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: Busy inodes")
# The product's ISO 9660 volume at its shell, as `make run` has it.
xumel_boot_test(user_fs_isofs_cdrom IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  BOOTARGS "${XUMEL_PRODUCT_BOOTARGS}" RUNNER_ARGS --session ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/isofs/cdrom.session
  REJECT "^BUG" "Unable to handle kernel")
# The benchmarks: a 16 MiB plain file and a 16 MiB zisofs file read, and
# lookups among 1000 names.
add_custom_command(OUTPUT ${iso_img_dir}/bench.iso
  COMMAND ${Python3_EXECUTABLE} ${iso_img_tool} bench ${iso_img_dir}
  DEPENDS ${iso_img_tool} VERBATIM)
xumel_user_program(fs/isofs/iso_bench)
target_include_directories(user-fs-isofs-iso_bench PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/user)
xumel_user_test(user_fs_isofs_bench PROGRAMS fs/isofs/iso_bench TIMEOUT 300 LABELS bench
  FILES xtest/fs/isofs/bench.iso=${iso_img_dir}/bench.iso:0644
  EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
# Damaged images behind the soak label: mounted, walked and read without an
# oops.
set(iso_fuzz_outputs)
set(iso_fuzz_files)
foreach(i RANGE 59)
  list(APPEND iso_fuzz_outputs ${iso_img_dir}/fuzz/${i}.iso)
  list(APPEND iso_fuzz_files xtest/fs/isofs/fuzz/${i}.iso=${iso_img_dir}/fuzz/${i}.iso:0644)
endforeach()
add_custom_command(OUTPUT ${iso_fuzz_outputs}
  COMMAND ${Python3_EXECUTABLE} ${iso_img_tool} fuzz ${iso_img_dir}
  DEPENDS ${iso_img_tool} ${iso_img_outputs} VERBATIM)
xumel_user_program(fs/isofs/iso_fuzz)
target_include_directories(user-fs-isofs-iso_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/user)
xumel_user_test(user_fs_isofs_fuzz PROGRAMS fs/isofs/iso_fuzz TIMEOUT 900 LABELS soak fuzz
  FILES ${iso_fuzz_files}
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: Busy inodes")
