xumel_boot_test(arch_thread BOOTARGS "xtest=thread")
# Lazy SPE from a user program; SPE use in kernel mode is reported.
xumel_boot_test(arch_thread_spe BOOTARGS "xtest=thread_spe")
xumel_boot_test(arch_thread_dump BOOTARGS "xtest=thread_dump"
  EXPECT "--- Exception: c01 at "
         "Badness at ")
xumel_boot_test(arch_thread_prctl BOOTARGS "xtest=thread_prctl,thread_cache")
