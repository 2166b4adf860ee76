xumel_user_program(arch/powerpc/kernel/signal_test)
xumel_user_test(user_arch_powerpc_kernel PROGRAMS arch/powerpc/kernel/signal_test)
