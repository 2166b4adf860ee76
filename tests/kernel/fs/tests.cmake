# Descriptor tables, reads and writes, sequential files, the dentry and
# inode caches, super blocks, the simple file-system library and ramfs.
xumel_boot_test(fs_vfs BOOTARGS "xtest=fs_fdtable,fs_rw,fs_seq_file,fs_dcache,fs_super,fs_ramfs,fs_libfs,fs_attr")
xumel_bench_test(fs_rw_bench SUITES fs_rw_bench)
