xumel_user_program(init/hello_test)
xumel_user_test(user_init_hello PROGRAMS init/hello_test)
# Waits for exec: the kernel does not run programs yet.
set_tests_properties(user_init_hello PROPERTIES DISABLED TRUE)
