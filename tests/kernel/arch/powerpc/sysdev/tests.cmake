# The MPIC and the SoC glue.
xumel_boot_test(arch_mpic BOOTARGS "xtest=mpic")
xumel_boot_test(arch_irq_bench BOOTARGS "xtest=irq_bench"
  EXPECT "bench: external interrupt, vector to handler: [0-9]+ instructions, round trip: [0-9]+ instructions")
xumel_boot_test(arch_soc BOOTARGS "xtest=soc")
xumel_boot_test(arch_uart_rx BOOTARGS "xtest=uart_rx")
