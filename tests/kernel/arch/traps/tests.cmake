xumel_boot_test(arch_traps BOOTARGS "xtest=traps")
# A kernel BUG: the BUG report, the oops report with signal 5, then the
# panic the initial panic_on_oops asks for.
xumel_boot_test(arch_traps_bug BOOTARGS "xtest=traps_bug" TIMEOUT 60
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "^------------\\[ cut here \\]------------$"
         "^Kernel BUG at c[0-9a-f]+ \\[verbose debug info unavailable\\]$"
         "^Oops: Exception in kernel mode, sig: 5 \\[#1\\]$"
         "^MPC85xx ADS$"
         "^Modules linked in:"
         "^REGS: [0-9a-f]+ TRAP: 0700 "
         "^Ost\\. panic on oops\\.$"
         "^Kernel panic - not syncing: Fatal exception$"
  REJECT "^xtest: [0-9]+ passed" "Fatal exception in interrupt" "end trace")
# An illegal instruction in kernel mode: the oops report with signal 4.
xumel_boot_test(arch_traps_illegal BOOTARGS "xtest=traps_illegal" TIMEOUT 60
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "^Oops: Exception in kernel mode, sig: 4 \\[#1\\]$"
         "^REGS: [0-9a-f]+ TRAP: 0700 "
         "^Ost\\. panic on oops\\.$"
         "^Kernel panic - not syncing: Fatal exception$"
  REJECT "^xtest: [0-9]+ passed" "cut here" "an illegal instruction returned")
xumel_boot_test(arch_idle BOOTARGS "xtest=idle")
xumel_boot_test(arch_vdso BOOTARGS "xtest=vdso")
