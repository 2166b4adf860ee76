xumel_user_program(init/hello_test)
xumel_user_test(user_init_hello PROGRAMS init/hello_test)
