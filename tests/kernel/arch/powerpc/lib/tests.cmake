xumel_boot_test(arch_lib_uaccess BOOTARGS "xtest=uaccess")
xumel_boot_test(arch_lib_uaccess_fault BOOTARGS "xtest=uaccess_fault")
xumel_boot_test(arch_lib_checksum BOOTARGS "xtest=checksum")
xumel_boot_test(arch_lib_code_patching BOOTARGS "xtest=code_patching")
# Unpatchable sections: a warning trap and the message, then the suite goes on.
xumel_boot_test(arch_lib_feature_fixup_warn BOOTARGS "xtest=feature_fixup_warn"
  EXPECT "Unable to patch feature section at .* - .* with .* - .*")
xumel_boot_test(arch_lib_early_alloc BOOTARGS "xtest=early_alloc")
xumel_boot_test(arch_lib_lock_keeping BOOTARGS "xtest=lock_keeping")
xumel_boot_test(arch_lib_copy_words BOOTARGS "xtest=copy_words")
