xumel_user_program(ipc/ipc_test)
xumel_user_test(user_ipc PROGRAMS ipc/ipc_test)
# Waits for exec: the kernel does not run programs yet.
set_tests_properties(user_ipc PROPERTIES DISABLED TRUE)
