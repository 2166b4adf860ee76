xumel_user_program(fs/proc/proc_test)
xumel_user_test(user_fs_proc PROGRAMS fs/proc/proc_test)
