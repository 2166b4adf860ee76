xumel_boot_test(crypto_api BOOTARGS "xtest=crypto_api"
  EXPECT "alg: No test for stdrng [(]krng[)]"
  REJECT "alg: [^N]")

# The oracle: the host's results for cases of the generator the suite
# shares, in the archive of the boot that runs them; the soak run has more
# cases of another seed.
set(crypto_oracle_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/crypto_oracle.py)
foreach(run "oracle;0x5eed0001;2048" "oracle-soak;0x5eed0002;16384")
  list(GET run 0 name)
  list(GET run 1 seed)
  list(GET run 2 cases)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/crypto/${name}.bin)
  add_custom_command(OUTPUT ${table}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/crypto
    COMMAND ${Python3_EXECUTABLE} ${crypto_oracle_tool} --seed ${seed} --cases ${cases} -o ${table}
    DEPENDS ${crypto_oracle_tool} VERBATIM)
  xumel_initramfs(test-crypto_${name} DIRS dev:0755 proc:0555 sys:0555 tmp:1777 sbin:0755
    FILES init=user-xtest-init sbin/modprobe=user-xtest-modprobe crypto-oracle.bin=${table})
endforeach()
# Some 10 s on a quiet host; an overloaded one has taken over 60.
xumel_boot_test(crypto_oracle BOOTARGS "xtest=crypto_oracle" TIMEOUT 180
  INITRD ${XUMEL_INITRAMFS_test-crypto_oracle})
xumel_boot_test(crypto_oracle_soak BOOTARGS "xtest=crypto_oracle" TIMEOUT 1200
  INITRD ${XUMEL_INITRAMFS_test-crypto_oracle-soak} LABELS soak)
xumel_bench_test(crypto_bench SUITES crypto_bench)
# The self-test procedures over the suite's own algorithms, some wrong on
# purpose: their failures are the expected lines.
xumel_boot_test(crypto_selftest BOOTARGS "xtest=crypto_selftest"
  EXPECT "alg: No test for stdrng [(]krng[)]")
# The published vectors of the rows for algorithms built elsewhere are what
# the host computes from their inputs.
add_test(NAME crypto_vectors COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/crypto_vectors.py --check
  ${CMAKE_CURRENT_SOURCE_DIR}/crypto/testmgr_published_internal.h)
