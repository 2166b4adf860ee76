# The lock entry points: interrupt, softirq and preemption state of every
# form, the trylocks, the lock text, and the one-processor cross call.
xumel_boot_test(lib_lock_entry BOOTARGS "xtest=lock_entry")
