# The MPIC and the SoC glue.
xumel_boot_test(arch_mpic BOOTARGS "xtest=mpic")
xumel_bench_test(arch_irq_bench SUITES irq_bench)
xumel_boot_test(arch_soc BOOTARGS "xtest=soc")
xumel_boot_test(arch_uart_rx BOOTARGS "xtest=uart_rx")
xumel_boot_test(arch_mpic_timer BOOTARGS "xtest=mpic_timer")
