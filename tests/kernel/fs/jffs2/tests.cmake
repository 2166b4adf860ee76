# JFFS2's records and compressors, and the entry writer's name check.
xumel_boot_test(fs_jffs2_records
  BOOTARGS "xtest=jffs2_nodelist,jffs2_compr,jffs2_scan,jffs2_space,jffs2_names")
# The mount scan of a full 2 MiB medium of small files and a plain file read.
xumel_bench_test(fs_jffs2_bench SUITES jffs2_bench)
# Collecting single nodes on a RAM flash device mounted through the VFS.
xumel_boot_test(fs_jffs2_gc BOOTARGS "xtest=jffs2_gc" REJECT "cut here" "Unable to handle kernel")
# Erase failures under a writable mount on the CFI chip register model.
xumel_boot_test(fs_jffs2_erase BOOTARGS "xtest=jffs2_erase" REJECT "cut here" "Unable to handle kernel")
# The write buffer on a RAM flash device programmed a page at a time.
xumel_boot_test(fs_jffs2_wbuf BOOTARGS "xtest=jffs2_wbuf" REJECT "cut here" "Unable to handle kernel")
# Node writes the flash refuses: the retry in fresh space and its limits.
xumel_boot_test(fs_jffs2_write BOOTARGS "xtest=jffs2_write" REJECT "cut here" "Unable to handle kernel")
