# The product image at its console shell, typed at by the runner: a table
# of everyday commands and pipelines, then poweroff.
set(usr_tests ${XUMEL_USER_TESTS}/usr)
xumel_boot_test(user_usr_shell IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  RUNNER_ARGS --session ${usr_tests}/shell.session)

# The README's sample session, typed at the board `make run` boots (its
# kernel, tree and archive) and compared by shape: the README cannot show
# what the system no longer prints.
add_test(NAME user_usr_readme COMMAND ${Python3_EXECUTABLE} ${usr_tests}/readme_session.py
  ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR}/logs/user_usr_readme.session --
  ${Python3_EXECUTABLE} ${XUMEL_RUNNER} --kernel $<TARGET_FILE:xumel>
  --dtb ${CMAKE_BINARY_DIR}/dts/board.dtb --bdinfo ${BDINFO}
  --load ${XUMEL_PRODUCT_INITRAMFS}@${XUMEL_INITRD_ADDR} --timeout 120 --net user
  --pflash ${CMAKE_BINARY_DIR}/flash/user_usr_readme.img --pflash-seed ${XUMEL_FLASH_PRODUCT}
  --log ${CMAKE_BINARY_DIR}/logs/user_usr_readme.log)
set_tests_properties(user_usr_readme PROPERTIES TIMEOUT 150)

# Busybox's own command and shell tests from its source, on the product's
# tree with an inittab that runs them (usr/share/busybox/run-tests) in place
# of the console shell; the ash tests' helper programs are built here.
set(bb_share usr/share/busybox)
set(bb_files)
foreach(p printenv recho zecho)
  xumel_user_executable(user-usr-busybox-${p} ${bb_share}/${p}
    SOURCES ${XUMEL_BUSYBOX_DIR}/shell/ash_test/${p}.c)
  target_compile_options(user-usr-busybox-${p} PRIVATE -w -Wno-error)
  list(APPEND bb_files ${bb_share}/${p}=user-usr-busybox-${p})
endforeach()
xumel_initramfs(test-user_usr_busybox ${XUMEL_PRODUCT_ROOT}
  DIRS usr/share:0755 ${bb_share}:0755
  FILES etc/inittab=${usr_tests}/busybox_inittab:0644
        ${bb_share}/run-tests=${usr_tests}/busybox_suite.sh:0755
        ${bb_share}/config=${XUMEL_BUSYBOX_CONFIG}:0644 ${bb_files}
  TREES ${bb_share}/testsuite=${XUMEL_BUSYBOX_DIR}/testsuite
        ${bb_share}/ash_test=${XUMEL_BUSYBOX_DIR}/shell/ash_test)
# The closing line is the known count: the failures are those of commands
# or kernel pieces that are not there (hostname -f without a network,
# /proc/<pid>/comm, Unicode), of ash itself, and the two trap exit-code
# tests (exitcode_trap2, exitcode_trap6) that expect their background kill
# to arrive while the shell waits for the next command: a forked child runs
# first here (sched_child_runs_first 1), so the signal comes before that
# command starts and the trap runs with status 0, as it would in any shell.
# The suite script names the timing-dependent tests it does not count.
# Two boards share the work: the command tests and the shell tests.
xumel_boot_test(user_usr_busybox IMAGE xumel INITRD ${XUMEL_INITRAMFS_test-user_usr_busybox}
  BOOTARGS "bbsuite=busybox" TIMEOUT 700 RUNNER_ARGS --expect-closing "562 passed, 1 failed")
xumel_boot_test(user_usr_busybox_ash IMAGE xumel INITRD ${XUMEL_INITRAMFS_test-user_usr_busybox}
  BOOTARGS "bbsuite=ash" TIMEOUT 700 RUNNER_ARGS --expect-closing "324 passed, 8 failed")

# Loop devices at the product's shell: a file made a disk with dd and
# losetup, partitioned by busybox fdisk.
xumel_boot_test(user_usr_loop IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  BOOTARGS "${XUMEL_PRODUCT_BOOTARGS}" RUNNER_ARGS --session ${usr_tests}/loop.session)

# Swap on a RAM disk at the product's shell: busybox mkswap, swapon and
# swapoff, /proc/swaps and free.
xumel_boot_test(user_usr_swap IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  BOOTARGS "${XUMEL_PRODUCT_BOOTARGS}" RUNNER_ARGS --session ${usr_tests}/swap.session)

# The archive's ext3 volume at the product's shell: mount by its fstab
# line, names, chattr and lsattr, df.
xumel_boot_test(user_usr_ext3 IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  BOOTARGS "${XUMEL_PRODUCT_BOOTARGS}" RUNNER_ARGS --session ${usr_tests}/ext3.session
  REJECT "^BUG" "Unable to handle kernel" "EXT3-fs error")

# IPsec at the product's shell: xipsec's lists, a policy, an SPI's larval
# SA, the monitor and the flushes.
xumel_boot_test(user_usr_xipsec IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  BOOTARGS "${XUMEL_PRODUCT_BOOTARGS}" RUNNER_ARGS --session ${usr_tests}/xipsec.session)
# ping and traceroute at the product's shell over the user network, on the
# host's clock: round trips are timed against the gateway's answers.
xumel_boot_test(user_net_ipv4_ping IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  DTB_ARGS --etsec phy RUNNER_ARGS --icount= --net user --session ${usr_tests}/ping.session)
# Socket diagnostics at the product's shell: xdiag lists nc's listener.
xumel_boot_test(user_usr_xdiag IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  BOOTARGS "${XUMEL_PRODUCT_BOOTARGS}" RUNNER_ARGS --session ${usr_tests}/xdiag.session)
# Connection tracking at the product's shell over the user network: a
# ping's echo in /proc/net/nf_conntrack, the statistics file, the TCP
# tracker's settings, the logger files.
xumel_boot_test(user_usr_nf_conntrack IMAGE xumel INITRD ${XUMEL_PRODUCT_INITRAMFS} TIMEOUT 120
  DTB_ARGS --etsec phy RUNNER_ARGS --icount= --net user --session ${usr_tests}/nf_conntrack.session)
