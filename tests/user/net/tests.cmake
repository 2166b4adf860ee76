xumel_user_program(net/proc_net_test)
xumel_user_test(user_net PROGRAMS net/proc_net_test)
