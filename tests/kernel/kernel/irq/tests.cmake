xumel_boot_test(irq_flow BOOTARGS "xtest=irq_flow")
xumel_boot_test(irq_manage BOOTARGS "xtest=irq_manage")
xumel_boot_test(irq_thread BOOTARGS "xtest=irq_thread")
xumel_boot_test(irq_spurious BOOTARGS "xtest=irq_spurious,irq_fixup")
xumel_boot_test(irq_fixup BOOTARGS "xtest=irq_fixup irqfixup"
  EXPECT "Misrouted IRQ fixup support enabled." "This may impact system performance.")
xumel_boot_test(irq_poll BOOTARGS "xtest=irq_fixup irqpoll"
  EXPECT "Misrouted IRQ fixup and polling support enabled"
         "This may significantly impact system performance")
xumel_boot_test(irq_nodebug BOOTARGS "xtest=irq_nodebug noirqdebug"
  EXPECT "IRQ lockup detection disabled")
