xumel_user_program(fs/proc/proc_test)
xumel_user_program(fs/proc/kcore_test)
xumel_user_test(user_fs_proc PROGRAMS fs/proc/proc_test fs/proc/kcore_test)
