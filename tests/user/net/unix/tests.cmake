# Unix datagram round trips between two processes and 4 KB stream writes
# read back.
xumel_user_program(net/unix/unix_bench)
xumel_user_test(user_net_unix_bench PROGRAMS net/unix/unix_bench
  LABELS bench EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")
# The collector over thousands of dropped descriptor cycles and a flood
# against a full datagram queue.
xumel_user_program(net/unix/unix_soak_test)
xumel_user_test(user_net_unix_soak PROGRAMS net/unix/unix_soak_test TIMEOUT 600
  REJECT "Badness at|Attempt to release alive" LABELS soak)
