xumel_user_program(fs/sysfs/sysfs_test)
xumel_user_test(user_fs_sysfs PROGRAMS fs/sysfs/sysfs_test)
