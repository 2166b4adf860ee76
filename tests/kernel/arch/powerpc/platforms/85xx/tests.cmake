# The product board: identification, resets, boot options, reservations and
# the board-information record.
xumel_boot_test(arch_board BOOTARGS "xtest=board,bdinfo,board_rtc")
# The same image on a forwarding processor: its reset sequence, its local
# access window and its 16 MB punt region.
xumel_boot_test(arch_board_fp BOOTARGS "xtest=bdinfo" DTB_ARGS --board-por 0x20
  EXPECT "Ost:bdtype 20 20 subtype 0 "
         "qel: FP FpRstCntrl reset gorvash"
         "QEL qel85xx_setup_hose\\(\\): FP early mod lawar4"
         "Ost: reserved 01000000 from c")
# The kexec hand-over ends the run in the next image.
xumel_boot_test(arch_board_kexec BOOTARGS "xtest=board_kexec" TIMEOUT 30
  RUNNER_ARGS --no-suites --stop-on "kexec: next image.*words"
  EXPECT "^Bye!" "^kexec: next image runs with its boot words"
  REJECT "wrong boot words")
