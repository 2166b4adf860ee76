# Socket buffers: allocation, clones, copies and the data window; bytes
# across the pieces with their checksums; segmentation and merging.
xumel_boot_test(net_skbuff BOOTARGS "xtest=net_skbuff,net_skb_access,net_skb_segment"
  EXPECT "Badness at")
# An overrun at the tail and an underrun at the head end in their reports.
xumel_boot_test(net_skb_over_panic BOOTARGS "xtest=net_skb_over_panic"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "^skb_over_panic: text:c[0-9a-f]+ len:65 put:65 head:c[0-9a-f]+ data:c[0-9a-f]+ tail:0xc[0-9a-f]+ end:0xc[0-9a-f]+ dev:<NULL>$"
         "^Kernel BUG at ")
xumel_boot_test(net_skb_under_panic BOOTARGS "xtest=net_skb_under_panic"
  RUNNER_ARGS --no-suites --expect-panic
  EXPECT "^skb_under_panic: text:c[0-9a-f]+ len:33 put:33 head:c[0-9a-f]+ data:c[0-9a-f]+ tail:0xc[0-9a-f]+ end:0xc[0-9a-f]+ dev:<NULL>$"
         "^Kernel BUG at ")
xumel_bench_test(net_skb_bench SUITES net_skb_bench)
