xumel_user_program(kernel/futex_test)
xumel_user_test(user_kernel_futex PROGRAMS kernel/futex_test TIMEOUT 120)
# Waits for exec: the kernel does not run programs yet.
set_tests_properties(user_kernel_futex PROPERTIES DISABLED TRUE)
