xumel_user_program(net/proc_net_test)
xumel_user_test(user_net PROGRAMS net/proc_net_test)
# Socket calls over the test image's datagram family.
xumel_user_program(net/socket_test)
xumel_user_test(user_net_socket PROGRAMS net/socket_test)
