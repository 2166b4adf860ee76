// The cost of page faults, warm: a write to fresh anonymous memory (a
// zeroed page of its own) and a read of fresh memory (the shared zero page),
// each less the same access to a page already mapped, so that the loop and
// the user access itself are taken off. A write to a mapping of its own
// first makes what a boot makes once (the anon_vma cache's first slab).
//
// Floor 344 for the zero-page read: the TLB miss finds no entry and passes
// on to the storage exception (25); the exception's entry and exit from
// kernel mode (71: the vector's prologue as the external interrupt's floor
// prices it 24 and the interrupted machine state stored without its
// wait-enable bit 1; the data address and the syndrome read into the
// handler's argument registers 2, the address stored in the frame 1 and
// the syndrome's cache-locking bits tested with the branch 2; the
// handler's machine state, the kernel's with the interrupted
// external-interrupt enable copied in, made and moved to the machine state
// 4; the transfer's steps from kernel mode, gpr 2 stored and made the
// current task 3, as the null system call's floor prices it, nip and msr
// stored 2, CTR and XER read and stored 4, the mode branch 1, the stack
// against its limit 3 and the napping and sleeping bits 3, as the external
// interrupt's floor prices them, the frame passed in r3 a move between
// registers, which prices nothing; the exit, external
// interrupts disabled 1 and the interrupt exit to kernel mode as the
// external interrupt's floor prices it 20);
// the fault handler's result tested for the fix-up's road (2: the compare
// and the branch; the entry calls the handler directly, which prices
// nothing, and the steps below run in line);
// the fault handler's context tests with the read hold of mmap_sem and its
// release, each under the semaphore's wait lock (106: the context tests 6;
// each operation's wait lock pair with the interrupt state saved and
// restored and the lock checks 41, as the scheduler's floor prices the
// runqueue lock's and fork's floor the semaphores' pairs; the hold's
// activity loaded, tested for a writer and branched on 3, the wait list's
// first link loaded against the head's address and branched on 4, the
// activity raised and stored 2; the release's activity loaded, lowered and
// stored 3 and tested for 0 with its branch 2, and at 0 the wait list
// tested as the hold's 4; 2 x 50), the mapping lookup (15) and the rights
// (8); the fault core maps the table and reads the entry (30), builds the
// zero-page entry (5), stores it under the page-table lock with its checks
// (50), runs the execute filter (10) and loads the TLB (15); and the
// counting (7).
// Floor 677 for the anonymous write: the zero-page read's path (344) with a
// page of its own instead of the zero page: the anon_vma test (5), an
// order-0 allocation at the page allocator's items for it (70), its share of
// the per-CPU list's refills (8: a round's 120 pages are more than the list
// holds, at most 89 below its spill threshold of six batches, so at least 31
// come through refills of a batch of 15 each, three refills; each takes the
// zone lock with interrupts off and the lock checks 41, lowers the zone's and
// the global free counts 6 and raises the list's 3, and for each of its 15
// pages takes an order-0 block off its buddy list, the list loaded and tested
// 3, the head unlinked 4, its buddy mark and order cleared 3 and the order's
// free count lowered 3, stores the mobility type 1, links the page after the
// one before it 4 and steps the loop 2, 15 x 20 = 300; 3 x 350 = 1050 over
// 120 faults, 8 rounded down), clearing 4 KB: 128 cache lines zeroed one
// instruction each, with the loop (160), the page flags and counters (15),
// the reverse-map entry (25), its share of the LRU batch (50: queued as the
// swap-in fault's page is, the batch's count tested, the page stored and the
// count raised 8, the compound and zero-count tests 4 and the reference
// taken atomically 5; at the batch's move to the list, the page loaded, its
// zone found and tested against the one whose lock is held 4, its LRU bits
// tested and set 8, its list link 6, the release of the batch's reference,
// the compound and zero-count tests 4 and the count dropped 5; an eighth of
// the batch's own work, the zone's LRU lock taken and released with
// interrupts off and the lock checking's work 41, the recent scanned and
// rotated counts 6, the zone's and the global count of the list 6 and the
// batch emptied 1, 54 over eight pages, 6 rounded down) and the
// dirty, writable entry (5), with no zero-page entry to build (-5).
//
// Where the write's instructions go beyond that: the calls, frames and saved
// registers of the functions the path runs through (the handler with the fault
// core in line, its anonymous case, the allocation and its refill, the clear,
// the LRU batch's move, the TLB load; some 90); every operation of the
// address-space semaphore takes its wait lock with interrupts off and every
// lock check, twice a fault (some 104, where the floor counts 100); the LRU
// batch, with its own call and frame, a flags word read twice and the rare
// cases' bookkeeping set up for each batch (some 70, where the floor counts
// 50); the exception's entry and exit, with the TLB miss that passes
// the fault on (some 110, where the floor counts 96); the order-0 allocation
// with its share of the per-CPU refill, whose runs from the buddy lists each
// cost a search, an unlink and the halves given back (some 110, where the
// floor counts 78).
//
// Floor 919 for the copy-on-write break of a page that another space
// still maps: the anonymous write's path (677) without its clear (-160),
// the table lock taken again with its checks after the copy, since the
// allocation may sleep (40), the old page's lock: a bit set by reservation
// with the old bit tested and its release with the waiter test (27: 6 and
// 21, as the page cache benchmark prices a page's lock given back) and the map-count test (5), a
// reference held across the copy and given back, two atomic updates (10),
// the 4 KB copy: each of the 128 destination lines zeroed by one
// instruction and the page moved by 64 load-multiples and 64
// store-multiples of sixteen registers (256), whose saving and reloading
// prices nothing, the line offsets and the second base the indexed zeroing
// takes (8) and the bases advanced for each further 512 bytes (3 x 7 = 21),
// the old
// entry cleared (5; its TLB entry goes with the load of the new one in its
// slot, which the anonymous path already counts), the old page's
// reverse-map entry removed (25) and the new page marked up to date (5).
#include <asm/time.h>
#include <asm/tlbflush.h>
#include <xumel/rmap.h>
#include <xumel/printk.h>
#include <xumel/uaccess.h>
#include <tests/kernel/framework/xtest.h>

#include "mm_fixture.h"
#include <mm/mm_internal.h>

// Rounds of BATCH faults each, the fastest round counting: a tick that
// falls into a round (one every million instructions) would otherwise add
// some 40 instructions a fault at random. A round is a whole number of LRU
// batches (8 pages) and per-CPU list refills (15 pages on this board), so
// each round pays its full share of both.
static const unsigned long BASE = 0x20000000, WARM = 0x10000000;
static const int BATCH = 120, ROUNDS = 4, PAGES = BATCH * ROUNDS;

struct bench_run {
    u64 write_new, read_new, write_mapped, read_mapped;
    int errors;
};

static u64 write_batch(bench_run *r, unsigned long base) {
    u64 t0 = get_tb();
    for (int i = 0; i < BATCH; i++)
        r->errors += put_user((u32)i, (u32 *)(base + i * PAGE_SIZE)) != 0;
    return get_tb() - t0;
}

static u64 read_batch(bench_run *r, unsigned long base) {
    u32 v;
    u64 t0 = get_tb();
    for (int i = 0; i < BATCH; i++)
        r->errors += get_user(v, (const u32 *)(base + i * PAGE_SIZE)) != 0;
    return get_tb() - t0;
}

static int fault_loops(void *arg) {
    bench_run *r = (bench_run *)arg;
    r->errors += put_user(1u, (u32 *)WARM) != 0;
    r->write_new = r->read_new = r->write_mapped = r->read_mapped = ~0ULL;
    for (int k = 0; k < ROUNDS; k++) {
        unsigned long w = BASE + k * BATCH * PAGE_SIZE, rd = w + PAGES * PAGE_SIZE;
        r->write_new = min(r->write_new, write_batch(r, w));
        r->write_mapped = min(r->write_mapped, write_batch(r, w));
        r->read_new = min(r->read_new, read_batch(r, rd));
        r->read_mapped = min(r->read_mapped, read_batch(r, rd));
    }
    return 0;
}

static void fault_bench(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, BASE, BASE + 2 * PAGES * PAGE_SIZE,
                                MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE, nullptr,
                                nullptr, 0));
    XT_ASSERT(t, mm_fixture_map(mm, WARM, WARM + PAGE_SIZE,
                                MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE, nullptr,
                                nullptr, 0));
    bench_run r = {};
    XT_EXPECT_EQ(t, mm_fixture_run(mm, fault_loops, &r), 0);
    XT_EXPECT_EQ(t, r.errors, 0);
    XT_EXPECT_EQ(t, mm->anon_resident, (long)PAGES + 1);
    mm_fixture_destroy(mm);
    XT_ASSERT(t, r.write_new > r.write_mapped && r.read_new > r.read_mapped);
    xtest_bench("anonymous write fault", r.write_new - r.write_mapped, BATCH, 677);
    xtest_bench("zero-page read fault", r.read_new - r.read_mapped, BATCH, 344);
}

// A write to a private page that a fork left shared: the copy-on-write
// break, less the same write to the copy it made.
static const unsigned long COW = 0x30000000;

static int cow_touch(void *arg) {
    bench_run *r = (bench_run *)arg;
    for (int i = 0; i < PAGES; i++)
        r->errors += put_user((u32)i, (u32 *)(COW + i * PAGE_SIZE)) != 0;
    return 0;
}

static int cow_loops(void *arg) {
    bench_run *r = (bench_run *)arg;
    r->write_new = r->write_mapped = ~0ULL;
    for (int k = 0; k < ROUNDS; k++) {
        unsigned long w = COW + k * BATCH * PAGE_SIZE;
        r->write_new = min(r->write_new, write_batch(r, w));
        r->write_mapped = min(r->write_mapped, write_batch(r, w));
    }
    return 0;
}

static void cow_fault_bench(xtest *t) {
    mm_struct *parent = mm_fixture_create(), *child = mm_fixture_create();
    XT_ASSERT(t, parent && child);
    const unsigned long flags = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;
    vm_area_struct *pv = mm_fixture_map(parent, COW, COW + PAGES * PAGE_SIZE, flags, nullptr,
                                        nullptr, 0);
    XT_ASSERT(t, pv);
    bench_run r = {};
    XT_EXPECT_EQ(t, mm_fixture_run(parent, cow_touch, &r), 0);
    // The child's copy of the mapping, sharing the anon_vma as fork does.
    vm_area_struct *cv = mm_fixture_map(child, COW, COW + PAGES * PAGE_SIZE, flags, nullptr,
                                        nullptr, 0);
    XT_ASSERT(t, cv);
    cv->anon_vma = pv->anon_vma;
    anon_vma_attach_vma(cv);
    XT_EXPECT_EQ(t, mm_copy_page_tables(child, parent, pv), 0);
    local_flush_tlb_mm(parent);
    XT_EXPECT_EQ(t, mm_fixture_run(parent, cow_loops, &r), 0);
    XT_EXPECT_EQ(t, r.errors, 0);
    // Every page the parent wrote is its own now; the child keeps the originals.
    XT_EXPECT(t, pte_pfn(mm_fixture_pte(parent, COW)) != pte_pfn(mm_fixture_pte(child, COW)));
    XT_EXPECT_EQ(t, parent->anon_resident, (long)PAGES);
    mm_fixture_destroy(child);
    mm_fixture_destroy(parent);
    XT_ASSERT(t, r.write_new > r.write_mapped);
    xtest_bench("copy-on-write fault", r.write_new - r.write_mapped, BATCH, 919);
}

XTEST_SUITE(mm_fault_bench, XTEST_CASE(fault_bench), XTEST_CASE(cow_fault_bench));
