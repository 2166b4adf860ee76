# Pipes, FIFOs, descriptor control and select/poll; epoll, the event, timer
# and signal descriptors and asynchronous I/O; reads and writes at the edges
# of a file's range: one image for the three programs.
xumel_user_program(fs/pipe_test)
xumel_user_program(fs/event_test)
xumel_user_program(fs/read_write_test)
xumel_user_test(user_fs PROGRAMS fs/pipe_test fs/event_test fs/read_write_test
  REJECT "cut here" "^BUG" "Unable to handle kernel")
# File locks and leases across processes, with /proc/locks.
xumel_user_program(fs/locks_test)
xumel_user_test(user_fs_locks PROGRAMS fs/locks_test REJECT "scheduling while atomic" "locks_delete_lock")
# inotify descriptors over the notification core.
xumel_user_program(fs/inotify_test)
xumel_user_test(user_fs_inotify PROGRAMS fs/inotify_test)
# Extended attributes on the file systems of the image.
xumel_user_program(fs/xattr_test)
xumel_user_test(user_fs_xattr PROGRAMS fs/xattr_test)
# A locking storm of sixteen processes.
xumel_user_program(fs/locks_soak)
xumel_user_test(user_fs_locks_soak PROGRAMS fs/locks_soak LABELS soak TIMEOUT 900
  REJECT "scheduling while atomic" "locks_delete_lock")

# Program execution with its helper program, names, mounts and descriptors;
# the exec benchmarks, and the file I/O benchmarks in their boot.
xumel_user_program(fs/exec_test)
xumel_user_program(fs/namei_test)
xumel_user_program(fs/exec_bench)
xumel_user_program(fs/io_bench)
xumel_user_executable(user-fs-exec_helper fs/exec_helper SOURCES ${XUMEL_USER_TESTS}/fs/exec_helper.c)
xumel_user_executable(user-fs-exec_probe_helper fs/exec_probe_helper
  SOURCES ${XUMEL_USER_TESTS}/fs/exec_probe_helper.c)
xumel_user_test(user_fs_exec PROGRAMS fs/exec_test fs/namei_test FILES xtest/fs/exec_helper=user-fs-exec_helper
  xtest/fs/exec_probe_helper=user-fs-exec_probe_helper TIMEOUT 120)
xumel_user_test(user_fs_exec_bench PROGRAMS fs/exec_bench fs/io_bench
  FILES xtest/fs/exec_helper=user-fs-exec_helper LABELS bench
  EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")

# sync, fsync, fdatasync and sync_file_range2 with bad input, drop_caches,
# I/O priorities and bdflush.
xumel_user_program(fs/sync_test)
xumel_user_test(user_fs_sync PROGRAMS fs/sync_test
  EXPECT "^warning: process `sync_test' used the obsolete bdflush system call$" "^Fix your initscripts\\?$")
