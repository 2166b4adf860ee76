# The memory-block suite (tests/kernel/lib/lmb_test.cpp).
xumel_boot_test(lib_lmb BOOTARGS "xtest=lmb")
