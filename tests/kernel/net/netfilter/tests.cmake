# The packet-hook framework: order, verdicts, interrupted registration,
# writable heads, the queueing and logging files.
xumel_boot_test(net_nf_hooks BOOTARGS "xtest=net_nf_hooks")
xumel_bench_test(net_nf_hooks_bench SUITES net_nf_hooks_bench)
