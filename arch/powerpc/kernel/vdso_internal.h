// The vDSO image, its data page and the pages that map them, shared by the
// vDSO set-up, the time-base file that publishes the time and the signal
// frames that return through the trampolines.
#pragma once

#include <asm/vdso.h>

struct page;

extern "C" {
// The image and, right after it, the data page (vdso32/vdso32_wrapper.S).
extern char vdso32_start[], vdso32_end[];
extern vdso_data_page vdso_data_store;

extern unsigned int vdso32_pages;     // 0 when the set-up failed
extern page *vdso32_pagelist[VDSO32_PAGES + 2];
extern int vdso_ready;
// Offsets in the image of the signal trampolines; 0 when missing.
extern unsigned long vdso32_sigtramp;
extern unsigned long vdso32_rt_sigtramp;
}

extern "C" {
int vdso_setup(void);

int gate_area_contains_task_addr(task_struct *t, unsigned long addr);

vm_area_struct *gate_area_vma(task_struct *t);
}
