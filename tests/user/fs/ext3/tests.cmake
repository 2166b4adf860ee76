# ext3 volumes made by mke2fs -d (ext3_trees.py) on region disks, mounted
# by user programs; every written image is saved and checked by e2fsck -fn
# and debugfs (ext3_files.py check), which also holds what the board
# printed of it (ext3_agree.h) against debugfs.
set(ext3_trees_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/ext3/ext3_trees.py)
set(ext3_check_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/fs/ext3/ext3_files.py)
set(ext3_trees_dir ${CMAKE_CURRENT_BINARY_DIR}/fs-ext3)
set(ext3_trees_images ${ext3_trees_dir}/names1k.img ${ext3_trees_dir}/grow4k.img ${ext3_trees_dir}/bench4k.img)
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
  --agree ${CMAKE_CURRENT_BINARY_DIR}/logs/user_fs_ext3_names.log
  "ls -l /w|fast" "ls -l /w|fifo" "stat /w/file|Links: 2" "htree /grow|Indirect levels: 0"
  "ls /many|n11999" "stat /w/d2|Links: 3")
set_tests_properties(user_fs_ext3_names PROPERTIES FIXTURES_SETUP user_fs_ext3_names)
set_tests_properties(user_fs_ext3_names_saved PROPERTIES FIXTURES_REQUIRED user_fs_ext3_names)

# Flags, versions, windows, extents, freeze and growth on 4 KB blocks.
set(ext3_attr_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/user_fs_ext3_attr.img)
xumel_user_program(fs/ext3/ext3_attr_test)
target_include_directories(user-fs-ext3-ext3_attr_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_fs_ext3_attr PROGRAMS fs/ext3/ext3_attr_test SUITES fs_block_dev_region_disk
  TIMEOUT 180 DTB_ARGS --region-disk xtbdev@0x0a000000:0x2000000
  RUNNER_ARGS --load ${ext3_trees_dir}/grow4k.img@0x0a000000
              --region-save ${ext3_attr_saved}@0x0a000000:0x2000000
  EXPECT "^EXT3-fs: mounted filesystem with ordered data mode\\.$" "^EXT3-fs: mounted filesystem with journal data mode\\.$"
         "EXT3-fs warning \\(device xtd0\\): ext3_group_extend: need to use ext2online to resize further"
         "EXT3-fs warning \\(device xtd0\\): verify_group_input: Reserved blocks too high \\(300\\)"
         "EXT3-fs warning \\(device xtd0\\): ext3_group_extend: will only finish group \\(5120 blocks, 256 new\\)"
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: Busy inodes" "EXT3-fs error")
add_test(NAME user_fs_ext3_attr_saved COMMAND ${Python3_EXECUTABLE} ${ext3_check_tool} check ${ext3_attr_saved}
  --agree ${CMAKE_CURRENT_BINARY_DIR}/logs/user_fs_ext3_attr.log
  "stats|^Block count: +5120$" "stats|^Inode count: +960$" "stat /runs|\\(0-2\\):1097-1099, \\(10-11\\):1100-1101, \\(IND\\):1102, \\(12-14\\):1103-1105"
  "stat /sub/text|Flags: 0x40$" "stat /sub/text|Generation: 19088743 " "ls /|mode-2" "stat /big|Size: 2147487748$")
set_tests_properties(user_fs_ext3_attr PROPERTIES FIXTURES_SETUP user_fs_ext3_attr)
set_tests_properties(user_fs_ext3_attr_saved PROPERTIES FIXTURES_REQUIRED user_fs_ext3_attr)

# A power cut while names are made, in each data mode: the next mount
# replays the journal, the synced names and the fsynced data are there.
xumel_user_program(fs/ext3/ext3_cut_test)
target_include_directories(user-fs-ext3-ext3_cut_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
foreach(mode writeback ordered journal)
  if(mode STREQUAL "writeback")
    set(cut user_fs_ext3_cut)
  else()
    set(cut user_fs_ext3_cut_${mode})
  endif()
  set(ext3_cut_logs ${CMAKE_CURRENT_BINARY_DIR}/logs/${cut})
  xumel_user_test(${cut} PROGRAMS fs/ext3/ext3_cut_test SUITES fs_block_dev_region_disk
    TIMEOUT 180 BOOTARGS "ext3_cut_mode=${mode}" DTB_ARGS --region-disk xtbdev@0x0a000000:0x1000000:cut=400
    RUNNER_ARGS --power-cut --load ${ext3_trees_dir}/names1k.img@0x0a000000
                --region-save ${ext3_cut_logs}.cut.img@0x0a000000:0x1000000
    EXPECT "ext3 cut: 64 names synced" "lost power after write 400"
           "^EXT3-fs: mounted filesystem with ${mode} data mode\\.$")
  xumel_user_test(${cut}_boot PROGRAMS fs/ext3/ext3_cut_test SUITES fs_block_dev_region_disk
    TIMEOUT 180 BOOTARGS "ext3_cut_mode=${mode} ext3_cut_check" DTB_ARGS --region-disk xtbdev@0x0a000000:0x1000000
    RUNNER_ARGS --load ${ext3_cut_logs}.cut.img@0x0a000000 --region-save ${ext3_cut_logs}.img@0x0a000000:0x1000000
    EXPECT "^EXT3-fs: recovery complete\\.$"
    REJECT "^BUG" "Unable to handle kernel" "cut here" "EXT3-fs error")
  add_test(NAME ${cut}_check COMMAND ${Python3_EXECUTABLE} ${ext3_check_tool} check ${ext3_cut_logs}.img
    --agree ${ext3_cut_logs}_boot.log
    "ls /keep|f00063" "stat /keep/data|Size: 8192")
  set_tests_properties(${cut} PROPERTIES FIXTURES_SETUP ${cut})
  set_tests_properties(${cut}_boot PROPERTIES FIXTURES_REQUIRED ${cut} FIXTURES_SETUP ${cut}_boot)
  set_tests_properties(${cut}_check PROPERTIES FIXTURES_REQUIRED ${cut}_boot)
endforeach()

# Random cuts, in rounds of the two boots above (ext3_cut_soak.py).
set(ext3_cut_base ${CMAKE_CURRENT_BINARY_DIR}/initramfs/test-user_fs_ext3_cut)
add_test(NAME user_fs_ext3_cut_soak COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/ext3/ext3_cut_soak.py 30 ${CMAKE_CURRENT_BINARY_DIR}/logs/user_fs_ext3_cut_soak
  ${XUMEL_RUNNER} ${ext3_check_tool} ${ext3_trees_dir}/names1k.img $<TARGET_FILE:xumel-test> ${BDINFO}
  ${CMAKE_CURRENT_BINARY_DIR}/dts/test-user_fs_ext3_cut.dtb ${ext3_cut_base}.cpio.gz
  ${CMAKE_CURRENT_BINARY_DIR}/dts/test-user_fs_ext3_cut_boot.dtb ${ext3_cut_base}_boot.cpio.gz)
set_tests_properties(user_fs_ext3_cut_soak PROPERTIES LABELS soak TIMEOUT 7200)

# The benchmarks: a 64 MiB file written and read back, names made and
# removed; the saved volume is checked by e2fsck and debugfs.
set(ext3_bench_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/user_fs_ext3_bench.img)
xumel_user_program(fs/ext3/ext3_bench)
target_include_directories(user-fs-ext3-ext3_bench PRIVATE ${CMAKE_SOURCE_DIR}/include)
xumel_user_test(user_fs_ext3_bench PROGRAMS fs/ext3/ext3_bench SUITES fs_block_dev_region_whole
  TIMEOUT 300 LABELS bench MEMORY 512M DTB_ARGS --region-disk xtbdev@0x0a000000:0x6000000
  RUNNER_ARGS --load ${ext3_trees_dir}/bench4k.img@0x0a000000
              --region-save ${ext3_bench_saved}@0x0a000000:0x6000000
  EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+"
  REJECT "^BUG" "Unable to handle kernel" "cut here" "VFS: Busy inodes" "EXT3-fs error")
add_test(NAME user_fs_ext3_bench_saved COMMAND ${Python3_EXECUTABLE} ${ext3_check_tool} check ${ext3_bench_saved}
  --agree ${CMAKE_CURRENT_BINARY_DIR}/logs/user_fs_ext3_bench.log
  "stat /sequential.bin|Size: 67108864" "ls /|sequential.bin")
set_tests_properties(user_fs_ext3_bench PROPERTIES FIXTURES_SETUP user_fs_ext3_bench)
set_tests_properties(user_fs_ext3_bench_saved PROPERTIES FIXTURES_REQUIRED user_fs_ext3_bench LABELS bench)

# Broken volumes refused at mount (ext3_bad_images.py).
set(ext3_bad_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/ext3/ext3_bad_images.py)
set(ext3_bad_dir ${CMAKE_CURRENT_BINARY_DIR}/fs-ext3-bad)
set(ext3_bad_names shift7.img shift40.img isize100.img bpg0.img bpg8193.img first.img past.img feature.img
    bitmap.img root.img full.img bad-images.txt dxhole.img dxlimit.img dxdepth.img dxcount.img bad-index.txt
    leaftail.img leafroom.img dxtail.img bad-leaf.txt)
set(ext3_bad_outputs)
set(ext3_bad_files)
foreach(f ${ext3_bad_names})
  list(APPEND ext3_bad_outputs ${ext3_bad_dir}/${f})
  list(APPEND ext3_bad_files xtest/fs/ext3/${f}=${ext3_bad_dir}/${f}:0644)
endforeach()
add_custom_command(OUTPUT ${ext3_bad_outputs}
  COMMAND ${Python3_EXECUTABLE} ${ext3_bad_tool} make ${ext3_bad_dir}
  DEPENDS ${ext3_bad_tool} VERBATIM)
xumel_user_program(fs/ext3/ext3_bad_test)
target_include_directories(user-fs-ext3-ext3_bad_test PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/user)
xumel_user_test(user_fs_ext3_bad PROGRAMS fs/ext3/ext3_bad_test TIMEOUT 120 FILES ${ext3_bad_files}
  REJECT "^BUG" "Unable to handle kernel" "cut here")


# An ext3 root: the product's tree made an ext3 image by mke2fs -d, loaded
# as the initial RAM disk into ram0 and mounted as the root.
set(ext3_root_image ${ext3_trees_dir}/root.img)
add_custom_command(OUTPUT ${ext3_root_image}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/ext3/ext3_root.py
          ${XUMEL_PRODUCT_INITRAMFS} ${ext3_root_image} 8M
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/ext3/ext3_root.py ${XUMEL_PRODUCT_INITRAMFS} VERBATIM)
list(APPEND XUMEL_BOARD_FILES ${ext3_root_image})
xumel_boot_test(user_fs_ext3_root IMAGE xumel INITRD ${ext3_root_image} TIMEOUT 120
  BOOTARGS "${XUMEL_PRODUCT_BOOTARGS} root=/dev/ram0 rw ramdisk_size=16384"
  RUNNER_ARGS --session ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/fs/ext3/root.session
  EXPECT "^RAMDISK: ext2 filesystem found at block 0\\r?$"
         "^VFS: Mounted root \\(ext3 filesystem\\) on device 1:0\\.\\r?$"
  REJECT "^BUG" "Unable to handle kernel" "EXT3-fs error")
