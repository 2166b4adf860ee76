# Priority-sifting reader-writer lock: the slow paths from each context,
# with sleeping readers and writers on test threads.
xumel_boot_test(lib_psrwlock BOOTARGS "xtest=psrwlock" TIMEOUT 60)
