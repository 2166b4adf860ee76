xumel_boot_test(lib_vsprintf BOOTARGS "xtest=vsprintf"
  EXPECT "^xtest-dump: 00000000: 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 00 7f 80  Hello, world![.][.][.]$"
         "^xtest-dump: 00000010: 41 42 43 44 {38}ABCD$"
         "^xtest-dump-addr: c[0-9a-f]{7}: 48656c6c 6f2c2077$"
         "^xtest-dump-none: 4865 6c6c {32}Hell$")
xumel_boot_test(lib_string BOOTARGS "xtest=string")
xumel_boot_test(lib_div64 BOOTARGS "xtest=div64")
# A refused size warns once and formatting goes on.
xumel_boot_test(lib_vsprintf_warn BOOTARGS "xtest=vsprintf_warn"
  EXPECT "Badness at"
  REJECT "Badness at(.|\n)*Badness at")
