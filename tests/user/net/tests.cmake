xumel_user_program(net/proc_net_test)
xumel_user_test(user_net PROGRAMS net/proc_net_test)
# Socket calls over the test image's datagram family.
xumel_user_program(net/socket_test)
# The module requests of unregistered families; the obsolete-socket
# message once per boot.
xumel_user_test(user_net_socket PROGRAMS net/socket_test
  FILES sbin/modprobe=user-xtest-modprobe
  EXPECT "xtest-modprobe: -q -- net-pf-30"
  ONCE "uses obsolete \\(PF_INET,SOCK_PACKET\\)")
