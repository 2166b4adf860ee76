// The vDSO: the small shared object mapped into every program, followed by
// the data page the kernel keeps current (arch/powerpc/kernel/vdso.cpp; the
// image is built from arch/powerpc/kernel/vdso32/).
#pragma once

#define VDSO32_LBASE 0x100000 // link address of the image
#define VDSO32_PAGES 2        // pages of the image, the data page after them
#define VDSO32_NR_SYSCALLS 327

// Data page layout.
#define VDSO_TB_ORIG_STAMP 0x00         // time base at the last update (64-bit)
#define VDSO_TB_TICKS_PER_SEC 0x08      // 64-bit
#define VDSO_TB_TO_XS 0x10              // time base to 2^-20 s, 0.64 fixed point
#define VDSO_STAMP_XSEC 0x18            // wall time at the stamp in 2^-20 s (64-bit)
#define VDSO_TB_UPDATE_COUNT 0x20       // odd while the kernel writes
#define VDSO_TZ_MINUTESWEST 0x24
#define VDSO_TZ_DSTTIME 0x28
#define VDSO_WTOM_SEC 0x2c              // wall to monotonic
#define VDSO_WTOM_NSEC 0x30
#define VDSO_STAMP_SEC 0x34             // wall time at the stamp
#define VDSO_STAMP_NSEC 0x38
#define VDSO_SYSCALL_MAP 0x3c           // bit 0x80000000 >> (n & 31) of word n / 32
#define VDSO_SYSCALL_MAP_WORDS 11
#define VDSO_DCACHE_BLOCK_SIZE 0x68
#define VDSO_ICACHE_BLOCK_SIZE 0x6c
#define VDSO_DCACHE_LOG_BLOCK_SIZE 0x70
#define VDSO_ICACHE_LOG_BLOCK_SIZE 0x74

#ifdef __ASSEMBLY__

// reg := the data page, found through the offset the kernel wrote into
// __kernel_datapage_offset. Clobbers LR and tmp.
#define GET_DATAPAGE(reg, tmp)                                  \
	bcl	20, 31, 0f;                                         \
0:	mflr	reg;                                                \
	addis	reg, reg, (__kernel_datapage_offset - 0b)@ha;       \
	addi	reg, reg, (__kernel_datapage_offset - 0b)@l;        \
	lwz	tmp, 0(reg);                                        \
	add	reg, reg, tmp

#define V_FUNCTION_BEGIN(name) \
	.globl	name;          \
	.type	name, @function; \
	.balign	4;             \
name:
#define V_FUNCTION_END(name) .size name, . - name

#else

#include <xumel/compiler.h>
#include <xumel/types.h>

struct vdso_data_page {
    u64 tb_orig_stamp;
    u64 tb_ticks_per_sec;
    u64 tb_to_xs;
    u64 stamp_xsec;
    u32 tb_update_count;
    u32 tz_minuteswest;
    u32 tz_dsttime;
    s32 wtom_clock_sec;
    s32 wtom_clock_nsec;
    u32 stamp_xtime_sec;
    u32 stamp_xtime_nsec;
    u32 syscall_map[VDSO_SYSCALL_MAP_WORDS];
    u32 dcache_block_size;
    u32 icache_block_size;
    u32 dcache_log_block_size;
    u32 icache_log_block_size;
};
static_assert(offsetof(vdso_data_page, tb_update_count) == VDSO_TB_UPDATE_COUNT);
static_assert(offsetof(vdso_data_page, stamp_xtime_nsec) == VDSO_STAMP_NSEC);
static_assert(offsetof(vdso_data_page, syscall_map) == VDSO_SYSCALL_MAP);
static_assert(offsetof(vdso_data_page, dcache_block_size) == VDSO_DCACHE_BLOCK_SIZE);
static_assert(offsetof(vdso_data_page, icache_log_block_size) == VDSO_ICACHE_LOG_BLOCK_SIZE);

struct binprm;
struct page;
struct task_struct;
struct vm_area_struct;

extern "C" {
// At exec: the image and its data page mapped above 1 MB, the base kept in
// the address space's context (0 when nothing is mapped).
int vdso_map_into_process(binprm *bprm, int uses_interp);
// The same with the caller's mmap_sem held for writing.
int vdso_map_into_process_locked(binprm *bprm, int uses_interp);
// "[vdso]" for the vDSO's mapping, else none.
const char *vdso_vma_name(vm_area_struct *vma);
int gate_area_contains_kernel_addr(unsigned long addr);
}

#endif
