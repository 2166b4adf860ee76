xumel_boot_test(crypto_api BOOTARGS "xtest=crypto_api"
  EXPECT "alg: No test for stdrng [(]krng[)]"
  REJECT "alg: [^N]")
