# Unix datagram round trips between two processes and 4 KB stream writes
# read back.
xumel_user_program(net/unix/unix_bench)
xumel_user_test(user_net_unix_bench PROGRAMS net/unix/unix_bench
  LABELS bench EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
