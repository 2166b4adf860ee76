/*
 * Layout of the kernel image: linked at 0xc0000000, loaded at physical 0.
 * The head text comes first: the entry at offset 0 and the exception
 * vectors at their fixed offsets from the vector prefix 0xc0000000.
 */
#include <asm/page.h>

OUTPUT_ARCH(powerpc:common)
ENTRY(kernel_entry_phys)

PHDRS {
	image PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = KERNELBASE;
	_stext = .;

	.text : AT(ADDR(.text) - KERNELBASE) {
		KEEP(*(.head.text))
		. = ALIGN(16);
		_text_main = .;
		*(.text .text.*)
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		__lock_text_start = .;
		*(.lock.text)
		__lock_text_end = .;
		*(.fixup)
		. = ALIGN(4);
	} :image
	_etext = .;

	. = ALIGN(16);
	.rodata : AT(ADDR(.rodata) - KERNELBASE) {
		*(.rodata .rodata.*)
	} :image

	/* Export tables for loadable modules. */
	. = ALIGN(4);
	__ksymtab : AT(ADDR(__ksymtab) - KERNELBASE) {
		__start___ksymtab = .;
		KEEP(*(__ksymtab))
		__stop___ksymtab = .;
	} :image
	__ksymtab_gpl : AT(ADDR(__ksymtab_gpl) - KERNELBASE) {
		__start___ksymtab_gpl = .;
		KEEP(*(__ksymtab_gpl))
		__stop___ksymtab_gpl = .;
	} :image
	__ksymtab_strings : AT(ADDR(__ksymtab_strings) - KERNELBASE) {
		KEEP(*(__ksymtab_strings))
	} :image

	. = ALIGN(4);
	__ex_table : AT(ADDR(__ex_table) - KERNELBASE) {
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	} :image

	. = ALIGN(4);
	__bug_table : AT(ADDR(__bug_table) - KERNELBASE) {
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
	} :image

	/* The build note (/sys/kernel/notes). */
	. = ALIGN(4);
	.notes : AT(ADDR(.notes) - KERNELBASE) {
		__start_notes = .;
		KEEP(*(.note.gnu.build-id))
		__stop_notes = .;
	} :image

	. = ALIGN(4);
	.machine.desc : AT(ADDR(.machine.desc) - KERNELBASE) {
		__machine_desc_start = .;
		KEEP(*(.machine.desc))
		__machine_desc_end = .;
	} :image

	. = ALIGN(4);
	.xtest.suites : AT(ADDR(.xtest.suites) - KERNELBASE) {
		__xtest_suites_start = .;
		KEEP(*(.xtest.suites))
		__xtest_suites_end = .;
	} :image

	. = ALIGN(4);
	__ftr_fixup : AT(ADDR(__ftr_fixup) - KERNELBASE) {
		__start___ftr_fixup = .;
		KEEP(*(__ftr_fixup))
		__stop___ftr_fixup = .;
		__start___mmu_ftr_fixup = .;
		KEEP(*(__mmu_ftr_fixup))
		__stop___mmu_ftr_fixup = .;
		__start___lwsync_fixup = .;
		KEEP(*(__lwsync_fixup))
		__stop___lwsync_fixup = .;
	} :image

	/* Start-up code and data, freed once the first process runs. */
	. = ALIGN(PAGE_SIZE);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - KERNELBASE) {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
	} :image
	.init.data : AT(ADDR(.init.data) - KERNELBASE) {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(4);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall_early_end = .;
		KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
		KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
		KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
		KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
		KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
		KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init))
		KEEP(*(.initcallrootfs.init))
		KEEP(*(.initcall6.init)) KEEP(*(SORT(.initcall6.rank.*)))
		KEEP(*(.initcall6s.init))
		KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
	} :image
	. = ALIGN(PAGE_SIZE);
	__init_end = .;

	/* The start-up task's stack: initialised data, never cleared. */
	. = ALIGN(THREAD_SIZE);
	_sdata = .;
	.data : AT(ADDR(.data) - KERNELBASE) {
		KEEP(*(.data..init_task))
		. = ALIGN(PAGE_SIZE);
		*(.data..page_aligned)
		*(.data .data.*)
		*(.sdata .sdata.*)
		/* The kernel's parameter table. */
		. = ALIGN(4);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
	} :image
	_edata = .;

	. = ALIGN(8);
	__bss_start = .;
	.sbss (NOLOAD) : AT(ADDR(.sbss) - KERNELBASE) {
		*(.sbss .sbss.*)
	} :image
	.bss (NOLOAD) : AT(ADDR(.bss) - KERNELBASE) {
		*(.bss .bss.*)
		*(COMMON)
	} :image
	. = ALIGN(8);
	__bss_stop = .;
	_end = .;

	kernel_entry_phys = _stext_head - KERNELBASE;
	jiffies = jiffies_64 + 4;

	/DISCARD/ : {
		*(.comment) *(.note.*) *(.eh_frame) *(.eh_frame_hdr)
		*(.fini_array) *(.dtors)
	}

	/* Start-up order is explicit: no global constructors. */
	.init_array : { *(.init_array) *(.ctors) }
	ASSERT(SIZEOF(.init_array) == 0, "global constructors are not allowed")
}
