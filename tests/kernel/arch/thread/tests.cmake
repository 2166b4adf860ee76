xumel_boot_test(arch_thread BOOTARGS "xtest=thread")
# Lazy SPE from a user program; SPE use in kernel mode is reported.
xumel_boot_test(arch_thread_spe BOOTARGS "xtest=thread_spe")
xumel_boot_test(arch_thread_dump BOOTARGS "xtest=thread_dump"
  EXPECT "--- Exception: c01 at "
         "Badness at ")
xumel_boot_test(arch_thread_prctl BOOTARGS "xtest=thread_prctl,thread_cache")
# Real step events: QEMU aborts on a debug interrupt under -icount, so this
# boot runs without it (nothing in it depends on time).
xumel_boot_test(arch_thread_vector_step BOOTARGS "xtest=vector_step" RUNNER_ARGS --icount=)
