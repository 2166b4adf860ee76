# The ext2/ext3 volume layout and the ext3 volume record on region disks
# holding volumes mke2fs made (ext3_image.py), checked by e2fsck and
# dumpe2fs after the boots that write.
set(ext3_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/fs/ext3/ext3_image.py)
set(ext3_images ${CMAKE_CURRENT_BINARY_DIR}/ext3)
file(MAKE_DIRECTORY ${ext3_images})
foreach(kind ext3-1k ext3-2k ext3-4k ext2-meta ext2-nosparse ext2-rev0 jdev)
  add_custom_command(OUTPUT ${ext3_images}/${kind}.img
    COMMAND ${Python3_EXECUTABLE} ${ext3_tool} make ${ext3_images}/${kind}.img ${kind}
    DEPENDS ${ext3_tool} VERBATIM)
  list(APPEND XUMEL_BOARD_FILES ${ext3_images}/${kind}.img)
endforeach()

# Reading only: geometry, copies, backups, bad superblocks; the options;
# directory entries.
set(ext3_layout_disks e1k@0x0a000000:0x800000=ext3-1k e2k@0x0a800000:0x800000=ext3-2k
  e4k@0x0b000000:0x1000000=ext3-4k meta@0x0c000000:0x1000000=ext2-meta
  nosparse@0x0d000000:0x800000=ext2-nosparse rev0@0x0d800000:0x200000=ext2-rev0)
set(dtb)
set(run)
foreach(d ${ext3_layout_disks})
  string(REGEX MATCH "^([^@]+)@([^:]+):([^=]+)=(.+)$" m ${d})
  list(APPEND dtb --region-disk ${CMAKE_MATCH_1}@${CMAKE_MATCH_2}:${CMAKE_MATCH_3})
  list(APPEND run --load ${ext3_images}/${CMAKE_MATCH_4}.img@${CMAKE_MATCH_2})
endforeach()
xumel_boot_test(fs_ext3_layout BOOTARGS "xtest=ext3_layout,ext3_options,ext3_dir" TIMEOUT 120
  DTB_ARGS ${dtb} RUNNER_ARGS ${run})

# The error policy (with a journal on "jdev") and the superblock written
# back: "errs", "flush" and "rev0" are saved and checked.
set(ext3_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/fs_ext3_errors)
xumel_boot_test(fs_ext3_errors BOOTARGS "xtest=ext3_errors" TIMEOUT 120
  DTB_ARGS --region-disk e1k@0x0a000000:0x800000 --region-disk errs@0x0a800000:0x800000
    --region-disk flush@0x0b000000:0x800000 --region-disk rev0@0x0b800000:0x200000
    --region-disk jdev@0x0ba00000:0x400000
  RUNNER_ARGS --load ${ext3_images}/ext3-1k.img@0x0a000000
    --load ${ext3_images}/ext3-1k.img@0x0a800000 --region-save ${ext3_saved}.errs.img@0x0a800000:0x800000
    --load ${ext3_images}/ext3-1k.img@0x0b000000 --region-save ${ext3_saved}.flush.img@0x0b000000:0x800000
    --load ${ext3_images}/ext2-rev0.img@0x0b800000 --region-save ${ext3_saved}.rev0.img@0x0b800000:0x200000
    --load ${ext3_images}/jdev.img@0x0ba00000
  EXPECT "^Aborting journal on device xtd[0-9]+.$")
add_test(NAME fs_ext3_errors_saved COMMAND sh -c
  "${Python3_EXECUTABLE} ${ext3_tool} check ${ext3_saved}.errs.img 'Filesystem state: clean with errors' &&
   ${Python3_EXECUTABLE} ${ext3_tool} check ${ext3_saved}.flush.img 'Free blocks: 5815' 'Free inodes: 245' &&
   ${Python3_EXECUTABLE} ${ext3_tool} check ${ext3_saved}.rev0.img 'Filesystem revision #: 1 (dynamic)' 'Inode size: 128'")
set_tests_properties(fs_ext3_errors PROPERTIES FIXTURES_SETUP fs_ext3_errors)
set_tests_properties(fs_ext3_errors_saved PROPERTIES FIXTURES_REQUIRED fs_ext3_errors)

# "errors=panic" ends the boot in its panic.
xumel_boot_test(fs_ext3_errors_panic BOOTARGS "xtest=ext3_errors_panic"
  EXPECT "EXT3-fs \\(device xtd[0-9]+\\): panic forced after error"
  DTB_ARGS --region-disk e1k@0x0a000000:0x800000
  RUNNER_ARGS --load ${ext3_images}/ext3-1k.img@0x0a000000 --no-suites --expect-panic
    --stop-on "^Kernel panic - not syncing: .*\\n")

# Inodes and the block map on volumes holding files (ext3_files.py):
# "ext3_inode" only reads; "ext3_inode_store" writes "w1k" and "wsm",
# which are saved and must satisfy e2fsck -fn and debugfs.
set(ext3_files_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/fs/ext3/ext3_files.py)
foreach(kind files1k files4k small1k bad1k)
  add_custom_command(OUTPUT ${ext3_images}/${kind}.img
    COMMAND ${Python3_EXECUTABLE} ${ext3_files_tool} make ${ext3_images}/${kind}.img ${kind}
    DEPENDS ${ext3_files_tool} VERBATIM)
  list(APPEND XUMEL_BOARD_FILES ${ext3_images}/${kind}.img)
endforeach()
xumel_boot_test(fs_ext3_inode BOOTARGS "xtest=ext3_inode" TIMEOUT 120
  DTB_ARGS --region-disk f1k@0x0a000000:0x800000 --region-disk f4k@0x0a800000:0x1000000
    --region-disk bad1k@0x0b800000:0x800000
  RUNNER_ARGS --load ${ext3_images}/files1k.img@0x0a000000 --load ${ext3_images}/files4k.img@0x0a800000
    --load ${ext3_images}/bad1k.img@0x0b800000)
# The block lists the mapping cases expect.
add_test(NAME fs_ext3_inode_images COMMAND ${Python3_EXECUTABLE} ${ext3_files_tool} check
  ${ext3_images}/files1k.img
  "blocks <13>|^1070 1071 1072 1073 .* 1136 1137 1138 1139 1140 1141 1142 1143 $"
  "stat <17>|User: +70000 +Group: +131079")
set(ext3_inode_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/fs_ext3_inode_store)
xumel_boot_test(fs_ext3_inode_store BOOTARGS "xtest=ext3_inode_store" TIMEOUT 120
  DTB_ARGS --region-disk w1k@0x0a000000:0x800000 --region-disk wsm@0x0a800000:0x800000
  RUNNER_ARGS --load ${ext3_images}/files1k.img@0x0a000000 --region-save ${ext3_inode_saved}.w1k.img@0x0a000000:0x800000
    --load ${ext3_images}/small1k.img@0x0a800000 --region-save ${ext3_inode_saved}.wsm.img@0x0a800000:0x800000)
add_test(NAME fs_ext3_inode_store_saved COMMAND sh -c
  "${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_inode_saved}.w1k.img \
    'stat <17>|User: +80000 +Group: +5 ' 'stat <17>|mtime: 0x6553f164' \
    'stat <14>|Device major/minor number: 300:09' 'stat <15>|^Device major/minor number: 08:01' \
    'stat <16>|User: +65534 +Group: +65535 ' 'stat <12>|Size of extra inode fields: 4' 'cat <12>|.' \
    'stat <13>|mtime: 0x6553f1c8' &&
   ${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_inode_saved}.wsm.img \
    'stats|^Filesystem features:.* large_file' 'stat <12>|Size: 2147487744'")
set_tests_properties(fs_ext3_inode_store PROPERTIES FIXTURES_SETUP fs_ext3_inode_store)
set_tests_properties(fs_ext3_inode_store_saved PROPERTIES FIXTURES_REQUIRED fs_ext3_inode_store)

# The block allocator: "wal" is written, saved and checked by e2fsck.
set(ext3_balloc_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/fs_ext3_balloc)
xumel_boot_test(fs_ext3_balloc BOOTARGS "xtest=ext3_balloc" TIMEOUT 180
  DTB_ARGS --region-disk wal@0x0a000000:0x800000 --region-disk bal@0x0a800000:0x800000
  RUNNER_ARGS --load ${ext3_images}/files1k.img@0x0a000000 --region-save ${ext3_balloc_saved}.wal.img@0x0a000000:0x800000
    --load ${ext3_images}/files1k.img@0x0a800000)
add_test(NAME fs_ext3_balloc_saved COMMAND ${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_balloc_saved}.wal.img
  "stats|^Free blocks: +6979$")
set_tests_properties(fs_ext3_balloc PROPERTIES FIXTURES_SETUP fs_ext3_balloc)
set_tests_properties(fs_ext3_balloc_saved PROPERTIES FIXTURES_REQUIRED fs_ext3_balloc)

# Block maps extended in handles: "wmap" is saved and checked.
set(ext3_map_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/fs_ext3_map_alloc)
xumel_boot_test(fs_ext3_map_alloc BOOTARGS "xtest=ext3_map_alloc" TIMEOUT 120
  DTB_ARGS --region-disk wmap@0x0a000000:0x800000
  RUNNER_ARGS --load ${ext3_images}/files1k.img@0x0a000000 --region-save ${ext3_map_saved}.wmap.img@0x0a000000:0x800000)
add_test(NAME fs_ext3_map_alloc_saved COMMAND ${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_map_saved}.wmap.img
  "stat <12>|TOTAL: 31$" "stat <13>|TOTAL: 253")
set_tests_properties(fs_ext3_map_alloc PROPERTIES FIXTURES_SETUP fs_ext3_map_alloc)
set_tests_properties(fs_ext3_map_alloc_saved PROPERTIES FIXTURES_REQUIRED fs_ext3_map_alloc)

# The inode allocator: "wia" is written, saved and checked.
set(ext3_ialloc_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/fs_ext3_ialloc)
xumel_boot_test(fs_ext3_ialloc BOOTARGS "xtest=ext3_ialloc" TIMEOUT 120
  DTB_ARGS --region-disk wia@0x0a000000:0x800000 --region-disk iab@0x0a800000:0x800000
  RUNNER_ARGS --load ${ext3_images}/files1k.img@0x0a000000 --region-save ${ext3_ialloc_saved}.wia.img@0x0a000000:0x800000
    --load ${ext3_images}/files1k.img@0x0a800000)
add_test(NAME fs_ext3_ialloc_saved COMMAND ${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_ialloc_saved}.wia.img
  "stats|^Free inodes: +239$" "stat <97>|Links: 0")
set_tests_properties(fs_ext3_ialloc PROPERTIES FIXTURES_SETUP fs_ext3_ialloc)
set_tests_properties(fs_ext3_ialloc_saved PROPERTIES FIXTURES_REQUIRED fs_ext3_ialloc)

# Pages in the three data modes: "wpg" is written, saved and checked.
set(ext3_page_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/fs_ext3_page)
xumel_boot_test(fs_ext3_page BOOTARGS "xtest=ext3_page" TIMEOUT 120
  DTB_ARGS --region-disk wpg@0x0a000000:0x800000 --region-disk pgb@0x0a800000:0x800000
  RUNNER_ARGS --load ${ext3_images}/files1k.img@0x0a000000 --region-save ${ext3_page_saved}.wpg.img@0x0a000000:0x800000
    --load ${ext3_images}/files1k.img@0x0a800000)
add_test(NAME fs_ext3_page_saved COMMAND ${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_page_saved}.wpg.img
  "stat <12>|Size: 16384" "blocks <12>|^1067 1068 1069 ([0-9]+ ){13}$")
set_tests_properties(fs_ext3_page PROPERTIES FIXTURES_SETUP fs_ext3_page)
set_tests_properties(fs_ext3_page_saved PROPERTIES FIXTURES_REQUIRED fs_ext3_page)

# Truncation, deletion and the orphan list: "wtr", "wor" and "wro" are
# written, saved and checked.
foreach(kind circ1k orphans1k)
  add_custom_command(OUTPUT ${ext3_images}/${kind}.img
    COMMAND ${Python3_EXECUTABLE} ${ext3_files_tool} make ${ext3_images}/${kind}.img ${kind}
    DEPENDS ${ext3_files_tool} VERBATIM)
  list(APPEND XUMEL_BOARD_FILES ${ext3_images}/${kind}.img)
endforeach()
set(ext3_trunc_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/fs_ext3_truncate)
xumel_boot_test(fs_ext3_truncate BOOTARGS "xtest=ext3_truncate,ext3_orphan" TIMEOUT 120
  DTB_ARGS --region-disk wtr@0x0a000000:0x800000 --region-disk trb@0x0a800000:0x800000
    --region-disk wor@0x0b000000:0x800000 --region-disk wro@0x0b800000:0x800000
    --region-disk orb@0x0c000000:0x800000
  RUNNER_ARGS --load ${ext3_images}/files1k.img@0x0a000000 --region-save ${ext3_trunc_saved}.wtr.img@0x0a000000:0x800000
    --load ${ext3_images}/circ1k.img@0x0a800000
    --load ${ext3_images}/files1k.img@0x0b000000 --region-save ${ext3_trunc_saved}.wor.img@0x0b000000:0x800000
    --load ${ext3_images}/orphans1k.img@0x0b800000 --region-save ${ext3_trunc_saved}.wro.img@0x0b800000:0x800000
    --load ${ext3_images}/files1k.img@0x0c000000)
add_test(NAME fs_ext3_truncate_saved COMMAND sh -c
  "${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_trunc_saved}.wtr.img 'stat <13>|Size: 11274' 'blocks <13>|^[0-9]+ $' &&
   ${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_trunc_saved}.wor.img 'stats|^First orphan inode: +0|^Free inodes: +239' &&
   ${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_trunc_saved}.wro.img 'stat <19>|Size: 1000' 'stats|^Free inodes: +238$'")
set_tests_properties(fs_ext3_truncate PROPERTIES FIXTURES_SETUP fs_ext3_truncate)
set_tests_properties(fs_ext3_truncate_saved PROPERTIES FIXTURES_REQUIRED fs_ext3_truncate)

# Logs debugfs left: replayed when the volume opens, the blocks then equal
# e2fsck's replay of the same seed.
foreach(kind dirty1k dirty4k)
  add_custom_command(OUTPUT ${ext3_images}/${kind}.img
    COMMAND ${Python3_EXECUTABLE} ${ext3_files_tool} make ${ext3_images}/${kind}.img ${kind}
    DEPENDS ${ext3_files_tool} VERBATIM)
  list(APPEND XUMEL_BOARD_FILES ${ext3_images}/${kind}.img)
endforeach()
set(ext3_replay_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/fs_ext3_replay)
xumel_boot_test(fs_ext3_replay BOOTARGS "xtest=ext3_replay" TIMEOUT 120
  DTB_ARGS --region-disk rp1@0x0a000000:0x800000 --region-disk rp4@0x0a800000:0x1000000
  RUNNER_ARGS --load ${ext3_images}/dirty1k.img@0x0a000000 --region-save ${ext3_replay_saved}.rp1.img@0x0a000000:0x800000
    --load ${ext3_images}/dirty4k.img@0x0a800000 --region-save ${ext3_replay_saved}.rp4.img@0x0a800000:0x1000000)
add_test(NAME fs_ext3_replay_saved COMMAND sh -c
  "${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_replay_saved}.rp1.img &&
   ${Python3_EXECUTABLE} ${ext3_files_tool} replayed ${ext3_replay_saved}.rp1.img ${ext3_images}/dirty1k.img 3000 4 &&
   ${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_replay_saved}.rp4.img &&
   ${Python3_EXECUTABLE} ${ext3_files_tool} replayed ${ext3_replay_saved}.rp4.img ${ext3_images}/dirty4k.img 2900 4")
set_tests_properties(fs_ext3_replay PROPERTIES FIXTURES_SETUP fs_ext3_replay)
set_tests_properties(fs_ext3_replay_saved PROPERTIES FIXTURES_REQUIRED fs_ext3_replay)

# The power goes after the commit of an appended page: ordered data is
# home after the replay, writeback keeps the size; both check clean.
xumel_power_cut_test(fs_ext3_cut
  DISKS pcw@0x0a000000:0x800000=${ext3_images}/files1k.img pco@0x0a800000:0x800000=${ext3_images}/files1k.img
  FIRST "xtest=ext3_cut" THEN "xtest=ext3_after_cut"
  CHECK sh -c "${Python3_EXECUTABLE} ${ext3_files_tool} check @pco@ 'stat <12>|Size: 8192' &&
    ${Python3_EXECUTABLE} ${ext3_files_tool} check @pcw@ 'stat <12>|Size: 8192'")

# Extended attributes: "wxa" and "wxb" are written, saved and checked.
set(ext3_xattr_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/fs_ext3_xattr)
xumel_boot_test(fs_ext3_xattr BOOTARGS "xtest=ext3_xattr" TIMEOUT 120
  DTB_ARGS --region-disk wxa@0x0a000000:0x800000 --region-disk wxb@0x0a800000:0x1000000
    --region-disk xab@0x0b800000:0x1000000
  RUNNER_ARGS --load ${ext3_images}/files1k.img@0x0a000000 --region-save ${ext3_xattr_saved}.wxa.img@0x0a000000:0x800000
    --load ${ext3_images}/files4k.img@0x0a800000 --region-save ${ext3_xattr_saved}.wxb.img@0x0a800000:0x1000000
    --load ${ext3_images}/files4k.img@0x0b800000)
add_test(NAME fs_ext3_xattr_saved COMMAND sh -c
  "${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_xattr_saved}.wxa.img 'ea_list <12>|user.keep .*= \"1\"' 'stats|features:.*ext_attr' &&
   ${Python3_EXECUTABLE} ${ext3_files_tool} check ${ext3_xattr_saved}.wxb.img 'ea_list <13>|trusted.t .*= \"other\"' 'ea_list <17>|trusted.u .*= \"x\"' 'ea_list <15>|user.u .*= \"1\"'")
set_tests_properties(fs_ext3_xattr PROPERTIES FIXTURES_SETUP fs_ext3_xattr)
set_tests_properties(fs_ext3_xattr_saved PROPERTIES FIXTURES_REQUIRED fs_ext3_xattr)

# The block map's benchmarks.
xumel_boot_test(fs_ext3_bench BOOTARGS "xtest=ext3_bench" LABELS bench TIMEOUT 120
  EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+"
  DTB_ARGS --region-disk bmp@0x0a000000:0x800000
  RUNNER_ARGS --load ${ext3_images}/files1k.img@0x0a000000)
# Directory name hashes against debugfs's.
xumel_boot_test(fs_ext3_hash BOOTARGS "xtest=ext3_hash")
