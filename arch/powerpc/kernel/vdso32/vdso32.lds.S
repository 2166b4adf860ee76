/*
 * Layout of the 32-bit vDSO: one read-only, executable segment at the link
 * base with the headers in it, so that offsets in the file are offsets
 * from the base. Position independent: nothing needs relocating.
 */
#include <asm/vdso.h>

OUTPUT_ARCH(powerpc:common)

PHDRS
{
	text PT_LOAD FILEHDR PHDRS FLAGS(5);
	dynamic PT_DYNAMIC FLAGS(4);
}

SECTIONS
{
	. = VDSO32_LBASE + SIZEOF_HEADERS;
	.hash : { *(.hash) } :text
	.gnu.hash : { *(.gnu.hash) } :text
	.dynsym : { *(.dynsym) } :text
	.dynstr : { *(.dynstr) } :text

	. = ALIGN(16);
	.text : { *(.text .text.*) } :text

	/* Code fix-ups the kernel applies for the running core. */
	. = ALIGN(8);
	__ftr_fixup : { *(__ftr_fixup) } :text
	__mmu_ftr_fixup : { *(__mmu_ftr_fixup) } :text
	__lwsync_fixup : { *(__lwsync_fixup) } :text

	.dynamic : { *(.dynamic) } :text :dynamic

	/DISCARD/ : {
		*(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.*)
		*(.comment) *(.note.*) *(.eh_frame)
	}
}
