# JFFS2's records and compressors.
xumel_boot_test(fs_jffs2_records BOOTARGS "xtest=jffs2_nodelist,jffs2_compr,jffs2_scan")
