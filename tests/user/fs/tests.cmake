# Pipes, FIFOs, descriptor control and select/poll; epoll, the event, timer
# and signal descriptors and asynchronous I/O: one image for both programs.
xumel_user_program(fs/pipe_test)
xumel_user_program(fs/event_test)
xumel_user_test(user_fs PROGRAMS fs/pipe_test fs/event_test)
# Waits for exec: the kernel does not run programs yet.
set_tests_properties(user_fs PROPERTIES DISABLED TRUE)
