xumel_boot_test(irq_flow BOOTARGS "xtest=irq_flow")
xumel_boot_test(irq_manage BOOTARGS "xtest=irq_manage")
xumel_boot_test(irq_thread BOOTARGS "xtest=irq_thread")
