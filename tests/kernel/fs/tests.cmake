# Descriptor tables, reads and writes, sequential files, the dentry and
# inode caches, super blocks, the simple file-system library, ramfs and
# debugfs.
# The two caches' hash tables come from boot memory, sized by memory.
xumel_boot_test(fs_vfs BOOTARGS "xtest=fs_fdtable,fs_struct,fs_rw,fs_seq_file,fs_dcache,fs_super,fs_ramfs,fs_libfs,fs_attr,fs_debugfs,fs_sysfs"
  EXPECT "Dentry cache hash table entries: 32768 \\(order: 5, 131072 bytes\\)"
         "Inode-cache hash table entries: 16384 \\(order: 4, 65536 bytes\\)"
         "Mount-cache hash table entries: 512$")
xumel_bench_test(fs_rw_bench SUITES fs_rw_bench,fs_pipe_bench,fs_locks_bench)
# Character-device regions, the /proc/devices lines and opening device nodes.
xumel_boot_test(fs_char_dev BOOTARGS "xtest=fs_char_dev,proc_devices")
# Pipes and FIFOs.
xumel_boot_test(fs_pipe BOOTARGS "xtest=fs_pipe")
# fcntl, the dup family and signal-driven I/O; ioctl; reading directories.
xumel_boot_test(fs_fcntl BOOTARGS "xtest=fs_fcntl,fs_ioctl,fs_readdir")
# File locks and leases through the exported calls; nothing sleeps inside
# the lock lists' guarded stretches.
xumel_boot_test(fs_locks BOOTARGS "xtest=fs_locks" REJECT "scheduling while atomic")
# Extended attributes on a file system of the suite with the generic
# handler dispatch.
xumel_boot_test(fs_xattr BOOTARGS "xtest=fs_xattr")
# The NFS service control call without and with an "nfsd" type.
xumel_boot_test(fs_nfsctl BOOTARGS "xtest=fs_nfsctl")
# Path walks, opening and the name operations, the attribute calls; the
# mount tree with its calls, namespaces and propagation.
xumel_boot_test(fs_names BOOTARGS "xtest=fs_namei,fs_name_ops,fs_open")
xumel_boot_test(fs_mounts BOOTARGS "xtest=fs_namespace,fs_pnode")
xumel_bench_test(fs_namei_bench SUITES fs_namei_bench)
# select, pselect6, poll and ppoll; epoll; the anonymous-inode files and
# the event, timer and signal descriptors.
xumel_boot_test(fs_select BOOTARGS "xtest=fs_select,fs_eventpoll,fs_anon_inodes,fs_eventfd,fs_timerfd,fs_signalfd")
# splice, tee, vmsplice and sendfile over splice; asynchronous I/O.
xumel_boot_test(fs_splice BOOTARGS "xtest=fs_splice,fs_aio")
# Bios: vector pools, splitting, bio sets and mappings on the test disk.
xumel_boot_test(fs_bio BOOTARGS "xtest=fs_bio elevator=noop"
  ONCE "^bio: create slab <bio-0> at 0$" "^bio: create slab <bio-2> at 2$")
# The buffer cache on the test disk.
xumel_boot_test(fs_buffer BOOTARGS "xtest=fs_buffer elevator=noop"
  EXPECT "^getblk\\(\\): invalid block size 1024 requested$" "^logical block size: 2048$"
         "^getblk\\(\\): invalid block size 8192 requested$"
         "^grow_buffers: requested out-of-range block 4294967296 for device "
         "^VFS: brelse: Trying to free free buffer$")
xumel_bench_test(fs_buffer_bench SUITES fs_buffer_bench,fs_block_dev_bench BOOTARGS "elevator=noop")
# Direct I/O on the test disk through a file with holes.
xumel_boot_test(fs_direct_io BOOTARGS "xtest=fs_direct_io elevator=noop")
xumel_bench_test(fs_direct_io_bench SUITES fs_direct_io_bench BOOTARGS "elevator=noop")
# Multi-page reads and writes on the test disk through a file with holes.
xumel_boot_test(fs_mpage BOOTARGS "xtest=fs_mpage elevator=noop")
# The emergency sync's report.
xumel_boot_test(fs_sync BOOTARGS "xtest=fs_sync" ONCE "^Emergency Sync complete$")
# Block-device files and block-based page I/O on registered test disks.
xumel_boot_test(fs_block_dev BOOTARGS "xtest=fs_block_dev,fs_buffer_page elevator=noop"
  EXPECT "^xtd0: detected capacity change from 1048576 to 2097152$"
         "^Emergency Thaw on xtd0$" "^Emergency Thaw complete$"
  REJECT "VFS: busy inodes")
# The metadata-block cache: holds, waits, reclaim.
xumel_boot_test(fs_mbcache BOOTARGS "xtest=mbcache")
