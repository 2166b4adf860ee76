# The notification core with a test back end, and the in-kernel inotify
# watches.
xumel_boot_test(fs_notify BOOTARGS "xtest=fs_notify")
