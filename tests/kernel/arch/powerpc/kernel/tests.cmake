# Start-up, the early device-tree scan, the machine set-up and the early
# console; entry, the TLB-miss refill, I/O and DMA, interrupt mapping,
# threads, traps and the time base.
xumel_boot_test(arch_boot BOOTARGS "xtest=boot")
# The product image boots its initramfs: the first thread ran the initcalls
# and the product's init started the console shell. The serial line shows
# the whole log once, from the banner on.
xumel_boot_test(arch_boot_product IMAGE xumel BOOTARGS "" TIMEOUT 30
  INITRD ${XUMEL_PRODUCT_INITRAMFS}
  RUNNER_ARGS --no-suites --stop-on "^/ # "
  EXPECT "Kernel command line: console=ttyS0,115200"
         "Freeing initrd memory: "
  ONCE "^Xumel version 0\\.1 \\(e500\\)$" "^Using MPC85xx ADS machine description$"
       "^Kernel command line: " "^console \\[ttyS0\\] enabled, bootconsole disabled$"
       "^serial8250.0: ttyS0 at MMIO 0xfe0004500 \\(irq = 42\\) is a 16550A$")
xumel_boot_test(arch_entry BOOTARGS "xtest=entry")
xumel_bench_test(arch_entry_bench SUITES entry_bench)
xumel_boot_test(arch_tlbmiss BOOTARGS "xtest=tlbmiss")
xumel_boot_test(arch_prom BOOTARGS "xtest=prom")
xumel_boot_test(arch_setup BOOTARGS "xtest=cpuinfo,udbg,legacy_serial")
# mem= at boot: below RAM, below the blob (which must move), above RAM, and not a size.
xumel_boot_test(arch_prom_mem100 BOOTARGS "xtest=prom_mem mem=100M")
# With 20 MB the RAM image must lie below the usual 64 MB.
xumel_boot_test(arch_prom_mem20 BOOTARGS "xtest=prom_mem mem=20M" INITRD_ADDR 0x01000000)
# Left at 64 MB it lies past the memory: forgotten with a message, and with
# no archive and no root device the boot ends in the root mount's panic.
xumel_boot_test(arch_prom_initrd_high BOOTARGS "mem=20M" TIMEOUT 30
  INITRD ${XUMEL_INITRAMFS_xtest-kernel}
  RUNNER_ARGS --no-suites --expect-panic --stop-on "^Kernel panic - not syncing: .*\\n"
  EXPECT "^initrd extends beyond end of memory \\(0x04[0-9a-f]{6} > 0x01400000\\) - disabling it\\.$"
         "^Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(0,0\\)")
xumel_boot_test(arch_prom_mem_large BOOTARGS "xtest=prom_mem mem=1G")
xumel_boot_test(arch_prom_mem_bad BOOTARGS "xtest=prom_mem mem=abc")
# "udbg-immortal" keeps the early console after a real one arrives.
xumel_boot_test(arch_udbg_immortal BOOTARGS "xtest=udbg udbg-immortal")
# The product initramfs placed by the boot monitor and named by the tree;
# retain_initrd keeps the image in place once it is unpacked.
xumel_boot_test(arch_prom_initrd BOOTARGS "xtest=prom_initrd retain_initrd")
xumel_boot_test(arch_io_access BOOTARGS "xtest=io_access")
xumel_boot_test(arch_io_iomap BOOTARGS "xtest=iomap")
xumel_boot_test(arch_io_dma BOOTARGS "xtest=dma_direct")
xumel_boot_test(arch_io_helpers BOOTARGS "xtest=arch_helpers")
# Mapping a page for no direction is a kernel BUG.
xumel_boot_test(arch_io_dma_none BOOTARGS "xtest=dma_map_none" TIMEOUT 60
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "^Kernel BUG at c[0-9a-f]+ \\[verbose debug info unavailable\\]$"
         "^Kernel panic - not syncing: Fatal exception$"
  REJECT "^xtest: [0-9]+ passed" "a page mapped for no direction")
xumel_boot_test(arch_irq_map BOOTARGS "xtest=irq_map")
xumel_boot_test(arch_thread BOOTARGS "xtest=thread")
# Lazy SPE from a user program; SPE use in kernel mode is reported.
xumel_boot_test(arch_thread_spe BOOTARGS "xtest=thread_spe")
xumel_boot_test(arch_thread_dump BOOTARGS "xtest=thread_dump"
  EXPECT "--- Exception: c01 at "
         "Badness at ")
xumel_boot_test(arch_thread_prctl BOOTARGS "xtest=thread_prctl,thread_cache")
# Tracing register access, single step, watchpoints and the processor's
# select entry.
xumel_boot_test(arch_ptrace BOOTARGS "xtest=ptrace")
# Real step events: QEMU aborts on a debug interrupt under -icount, so this
# boot runs without it (nothing in it depends on time).
xumel_boot_test(arch_thread_vector_step BOOTARGS "xtest=vector_step" RUNNER_ARGS --icount=)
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
xumel_boot_test(arch_idle BOOTARGS "xtest=idle" TIMEOUT 20)
xumel_boot_test(arch_vdso BOOTARGS "xtest=vdso,vdso_clocks")
xumel_bench_test(arch_vdso_bench SUITES vdso_bench)
xumel_boot_test(time_conv BOOTARGS "xtest=time_conv"
  EXPECT "clocksource: timebase mult\\[a00000\\] shift\\[22\\] registered")
xumel_boot_test(arch_sigframe BOOTARGS "xtest=sigframe")
xumel_boot_test(arch_cacheinfo BOOTARGS "xtest=cacheinfo")
