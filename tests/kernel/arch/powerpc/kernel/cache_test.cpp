// The page routines: clear_pages, copy_page and copy_page_head touch
// exactly their pages, and a page of instructions written through the data
// side runs after dcache_icache_page_flush.
#include <asm/code-patching.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/vmalloc.h>
#include <tests/kernel/framework/xtest.h>
#include "thread_fixture.h"
#include <arch/powerpc/kernel/process_internal.h>

static u8 pages[5][PAGE_SIZE] __aligned(PAGE_SIZE);

static bool all_bytes(const u8 *p, size_t n, u8 v) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

static void cache_clear_pages(xtest *t) {
    for (int order = 0; order <= 1; order++) {
        memset(pages, 0xaa, sizeof(pages));
        clear_pages(pages[1], order);
        int n = 1 << order;
        XT_EXPECT(t, all_bytes(pages[1], n * PAGE_SIZE, 0));
        XT_EXPECT(t, all_bytes(pages[0], PAGE_SIZE, 0xaa));
        XT_EXPECT(t, all_bytes(pages[1 + n], PAGE_SIZE, 0xaa));
    }
}

static void cache_copy_page(xtest *t) {
    memset(pages, 0xaa, sizeof(pages));
    for (size_t i = 0; i < PAGE_SIZE; i++)
        pages[3][i] = (u8)(i * 7 + (i >> 8));
    pages[4][0] = 0x55; // the source's prefetch runs past its end
    copy_page(pages[1], pages[3]);
    XT_EXPECT(t, memcmp(pages[1], pages[3], PAGE_SIZE) == 0);
    XT_EXPECT(t, all_bytes(pages[0], PAGE_SIZE, 0xaa));
    XT_EXPECT(t, all_bytes(pages[2], PAGE_SIZE, 0xaa));
    XT_EXPECT_EQ(t, pages[4][0], 0x55);
}

// The head's lengths that take each of its roads: bytes only, words, a
// 64-byte block, the 512-byte rounds' edges and the longest.
static void cache_copy_page_head(xtest *t) {
    static const unsigned long keeps[] = { 0, 1, 3, 4, 7, 63, 64, 65, 511, 512, 780, 2049, 4095 };
    for (size_t i = 0; i < PAGE_SIZE; i++)
        pages[3][i] = (u8)(i * 7 + (i >> 8) + 1);
    for (unsigned long keep : keeps) {
        memset(pages[0], 0xaa, PAGE_SIZE);
        memset(pages[1], 0xaa, PAGE_SIZE);
        memset(pages[2], 0xaa, PAGE_SIZE);
        copy_page_head(pages[1], pages[3], keep);
        XT_EXPECT(t, memcmp(pages[1], pages[3], keep) == 0);
        XT_EXPECT(t, all_bytes(pages[1] + keep, PAGE_SIZE - keep, 0));
        XT_EXPECT(t, all_bytes(pages[0], PAGE_SIZE, 0xaa));
        XT_EXPECT(t, all_bytes(pages[2], PAGE_SIZE, 0xaa));
    }
}

static void cache_instruction_page(xtest *t) {
    u32 *code = (u32 *)pages[2];
    for (int value = 42; value <= 43; value++) {
        code[0] = 0x38600000 | value; // li r3, value
        code[1] = 0x4e800020;         // blr
        dcache_icache_page_flush(code);
        int (*fn)(void) = (int (*)(void))(void *)code;
        XT_EXPECT_EQ(t, fn(), value);
    }
}

// Code run at a kernel address outside the low-memory entries: the
// instruction TLB miss finds the kernel's entry, executable for the
// kernel, and loads it.
static void cache_kernel_mapped_code(xtest *t) {
    page *p = alloc_pages(GFP_KERNEL, 0);
    XT_ASSERT(t, p);
    u32 *code = (u32 *)lowmem_page_address(p);
    code[0] = 0x38600000 | 44; // li r3, 44
    code[1] = 0x4e800020;      // blr
    dcache_icache_page_flush(code);
    void *mapped = vmap(&p, 1, 0, PAGE_KERNEL_TEXT);
    XT_ASSERT(t, mapped);
    XT_EXPECT(t, (unsigned long)mapped >= 0xc0000000UL && mapped != code);
    int (*fn)(void) = (int (*)(void))mapped;
    XT_EXPECT_EQ(t, fn(), 44);
    vunmap(mapped);
    __free_pages(p, 0);
}

XTEST_SUITE(thread_cache,
            XTEST_CASE(cache_clear_pages),
            XTEST_CASE(cache_copy_page), XTEST_CASE(cache_copy_page_head),
            XTEST_CASE(cache_instruction_page), XTEST_CASE(cache_kernel_mapped_code));
