/*
 * Symbols of known sizes for the symbol-lookup tests: a function of 0x40
 * bytes, two names for one function of 0x20 bytes, and an end mark so that
 * whatever the linker places next does not change the last size.
 */
	.section .text.ksym_fixture, "ax"
	.balign 16
	.globl	ksym_fixture_small
	.type	ksym_fixture_small, @function
ksym_fixture_small:
	.fill	16, 4, 0x60000000	/* nop */

	.globl	ksym_fixture_alias_b
	.globl	ksym_fixture_alias_a
ksym_fixture_alias_b:
ksym_fixture_alias_a:
	.fill	8, 4, 0x60000000

	.globl	ksym_fixture_end
ksym_fixture_end:
	blr
