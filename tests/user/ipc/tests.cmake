xumel_user_program(ipc/ipc_test)
xumel_user_test(user_ipc PROGRAMS ipc/ipc_test)
