// The cost of swap on a RAM disk, per page: reclaim's swap-out of a mapped
// anonymous page (a slot, the swap cache, the unmapping to a swap entry,
// the write bio to the disk and its completion), a read fault served from
// the swap cache and a read fault that reads the page back from the disk,
// each fault less the same read of the page once mapped. Read-ahead is off
// (page-cluster 0), so each fault reads its own slot only.
//
// Floor 1280 for the swap-out. The page's lock taken by reservation and
// tested (6). The slot (99: the free count tested and lowered 4, the walk to
// the one area with its next area, priority, writable and free-range tests
// 12, the area lock taken and released with the lock checking's work 38, as
// the scheduler floor argues the checked pair: the take's checks of the
// magic, the owner and the processor joined into one test 8, the word read,
// cleared and tested 5, the owner and the processor recorded 2 and the held
// count, which reports a lock left held, raised with its address made 4;
// the release's checks of the magic, the word held, the processor and the
// owner 11, the owner and the processor cleared 3, the held count lowered 3
// and the word stored 2; the scanner count raised and lowered 4, the cluster count tested and lowered 4,
// the writable, range and bound checks 6, the half-full test 4, the slot's
// word tested 3, the lowest, highest and used counts 10, the word stored and
// the next slot 5, the discard test 2, the entry made 3, the share of the
// search for a free cluster, 256 slots at 4 once every 256 allocations 4).
// The swap cache (101: the per-processor node reserve tested full 6, the
// lock, swap-backed and cache assertions 6, the cache's reference by an
// atomic update 5, the cache bit set atomically 5 and the entry in the
// private word 1, the tree lock taken and released with interrupts off and
// the lock checking's work 41: interrupts saved and disabled 2, the take's
// checks and records 19 and the release's 19 as for the area lock,
// interrupts restored 1; the insertion into a two-level tree whose
// nodes exist: the height, two slots by the index's bits, the page stored
// and the count raised 25, the cache, zone and global page counts and the
// added counter 12). The page marked dirty (78: the bit tested and set
// atomically 5, the mapping 3, the tree lock 41, the dirty tag set up the tree
// 26: the height and the root loaded 2, at the level above the leaf the slot's
// offset from the index 2, the tag word's address 2, the bit made 2, the word
// loaded, or-ed and stored 3 and the child loaded 2, at the leaf the same less
// the child's load 9, the root's tag bit 4, the accounting capability tested
// 3). The unmapping (270: the
// locked assertion, the anonymous test and the result's mapped test 8, the
// record taken only for an anonymous, mapped page 4, the anon_vma's lock
// taken and released with its checks 38, the walk of its list and the
// step's result and mapped tests 10, its one mapping's address from the
// page's index 6 with the record compared and the range checked 7, the table
// walk to the entry 20 and the entry's frame compared 4, the mlock and
// access requests and the mapping's lock flag tested 7, the entry read and
// cleared 4, the TLB entry invalidated: the address built, tlbivax, msync
// and tlbsync 10, the dirty bit moved to the page through set_page_dirty 16:
// the bit tested 3, the page's mapping found 6, its operation loaded and
// called 4, the page's bit found set by its atomic test 3; the peak of the
// resident count raised 5, the swap-cache test, the address space's
// swap-list link tested and the stored entry checked against the
// non-linear form 8, the slot's user added: the entry's type, migration
// and offset checks 12, the area lock pair 38 and the count raised 6, the
// swap entry stored in its table form 6, the resident count 2, the map
// count lowered and tested atomically 5 and, the last mapping gone, the
// anonymous test and the zone's and global anonymous counts lowered 8, the
// mapping's page reference dropped 5, the page table lock taken and
// released 38, the mapped test at the end 3). Clean for the write (18: the
// locked assertion 2, the reclaim mark cleared atomically 5, the dirty bit
// tested and cleared atomically 5, the mapping and its accounting capability
// tested 6). The write's test whether the page can leave the swap cache
// (58: the swap-cache and write-back bits tested 5, the entry's checks 12,
// the area lock pair 38, the slot's word 3). The bio (75: one with a single
// vector from its slab at the kmalloc pair's floor 39, its fields made 17, as
// the
// direct read counts them, the slot's device page through the area's current
// extent 8, the sector from it in 64-bit arithmetic 3, the device, vector,
// size and completion stored 8). The request flags from the sync mode (3)
// and the pswpout event (3). The write-back state (93: the page's mapping
// found 6, the bit tested and set atomically 5, the tree lock 41, the
// write-back tag set and, the page clean, the dirty tag cleared 32, the
// capability tested 3, the zone's and global write-back counts raised 6).
// The page unlocked: asserted held and cleared by one reservation, the page's
// queue found and its waiters tested (21, as the page cache benchmark prices
// a page's lock given back). The RAM disk's write bio at its
// benchmark's floor, submission to bio_endio with the callback (314). The
// completion (126: the up-to-date test 3, the reclaim bit tested and cleared
// 5, the page's mapping found 6, the write-back bit tested and cleared 5
// with the assertion that it was set 2, the tree lock 41, the write-back tag
// cleared up to the root, the page being the only one under write-back
// since the disk ends each write before the next starts, 40: the walk of two
// levels 20, the leaf's bit tested and cleared and its two words found
// empty 8, the top node's the same 8, the root's tag cleared 4; the
// capability tested 3, the zone's and global write-back
// counts lowered 6, the page's queue found 12 and its waiters tested 3) and the
// bio's reference dropped (5). The calls: the steps are called directly
// and take nothing, but for those through a pointer: the make-request
// function and the completion, which the RAM disk's floor prices, and the
// bio's release that its last reference runs through the bio's pointer
// (10: the pointer loaded, moved to CTR, branched to and returned from 4,
// the completion's frame, which that further call needs, 6).
//
// Floor 504 for the fault served from the swap cache: the zero-page read's
// path (344, see the fault benchmarks) without its zero-page entry (-5); the
// swap entry taken from the table entry and tested for migration (4); the
// cache lookup, which takes no tree lock (34: the walk of two levels 20,
// the speculative reference taken and the slot read again 10, the lookup
// and hit counts 4); the page's lock taken and released with the
// waiter test (27: 6 and 21); the entry compared again and the up-to-date bit tested
// (4); the resident count (2) and the entry made from the frame and the
// protection (5); the page's reverse-map entry (25, as the anonymous fault
// counts it); the slot's user dropped (56: the entry's checks 12, the area
// lock pair 38, the count lowered and the free test 6); the half-full test
// (4) and the locked-mapping and locked-page tests (4). Its functions are
// called directly and take nothing.
//
// Floor 1343 for the fault that reads its page from the disk: the cached
// fault's path (504) with a lookup that misses, so with no reference and no
// hit count (-12); the swap token (40: the fault clock raised 3, the
// interval 2, its lock tried and released 25: the word read, cleared and
// tested 3, the owner and processor recorded 2, the held count raised with
// its address made 4, the release's checks of magic, word, owner and
// processor 10, the held count lowered 3, the owner, processor and word
// stored 3; the holder and priority tests with the priority raised 8, the stamp
// and interval stored 2); the read-ahead setting tested (3); the pending LRU
// additions drained, as the read-ahead does at every fault: the five add
// batches and the rotate batch tested (18: a load, a compare and a branch
// each), and one of them holds a batch of one page, the previous fault's
// (77: the zone's LRU lock taken and released with interrupts off and the
// lock checking's work 41, the
// page's LRU bits tested and set 8, the recent scanned and rotated counts of
// an active list 6, its list link 6, the zone's and the global count of the
// list 6, the release of the batch's reference: the compound and zero-count
// tests 4 and the count dropped 5, the batch emptied 1);
// the second lookup, missing (22); an order-0 page (78, as the anonymous
// fault counts it: the page allocator's items for an allocation 70 and the
// share of the per-CPU list's refills a run of 120 faults needs 8); the
// node reserve tested full (6); the slot's cache bit
// claimed (56: the entry's checks 12, the area lock pair 38, the word's tests
// and the bit 6); the new page's lock and swap-backed bits (4); the insertion
// (95: the swap-out's without the reserve test); the page queued for the
// LRU list (17: the batch's count tested, the page stored and the count
// raised 8, the page's reference taken: the compound and zero-count tests 4
// and the count raised atomically 5);
// the read's assertions (3), the bio
// as for the write (75), the pswpin event (3), the RAM disk's read bio at
// its benchmark's floor (310); the completion: the up-to-date bit set (5),
// the page unlocked with its waiter test (21) and the bio's reference dropped
// (5); the major-fault count (3); the bio's release through its pointer
// and the completion's frame for it, as the swap-out's (10), the other
// functions called directly and taking nothing.
//
// Where the instructions go beyond the floors, per swap-out: the write-back
// state and its end with their tree locks and tags some 480 where the floor
// counts 207 (a tag change walks the tree in a call of its own: the set
// with the clean page's dirty tag cleared some 120, the end's clear up to
// the root some 100), the reverse map's functions some 435 with the slot's
// user where the floor counts 270, the slot some 145 where it counts 99,
// the swap cache with the page marked dirty some 265 where it counts 173,
// the bio's slab and pool pair some 210 where it counts 70, and the RAM
// disk some 520 where its benchmark's floor is 314. Per fault from the
// disk: the LRU drain of a batch of one and the queueing some 205 where the
// floor counts 112, and the token some 55 where it counts 40; the calls and
// frames of each path run beyond the floors' allowance.
#include <asm/time.h>
#include <xumel/blkdev.h>
#include <xumel/highmem.h>
#include <xumel/kdev_t.h>
#include <xumel/mm.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/rmap.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/swapfile.h>
#include <xumel/uaccess.h>
#include <xumel/writeback.h>
#include <tests/kernel/framework/xtest.h>

#include <drivers/block/brd_internal.h>

#include "mm_fixture.h"
#include "swap_fixture.h"
#include <mm/mm_internal.h>
#include <mm/swap_internal.h>

// Rounds of BATCH pages of each kind, the fastest round counting (a tick
// in a round adds some 40 instructions a page at random); a round is a
// whole number of LRU batches (8 pages) and per-CPU refills (15 pages).
static const unsigned long BASE = 0x20000000;
static const int BATCH = 120, ROUNDS = 4;
static const u32 AREA_PAGES = 2 * BATCH * ROUNDS + 64;
static const dev_t RAM = MKDEV(1, 5);

struct swap_bench_run {
    page *pages[2 * BATCH];
    u64 out, cached, disk, mapped;
    int errors;
};

static unsigned long round_base(int k) { return BASE + (unsigned long)k * 2 * BATCH * PAGE_SIZE; }

// A RAM disk whose pages all exist, with a native header, on as /xtswapram.
struct ram_swap {
    kernel_paths kp;
    block_device *bdev = nullptr;
    bool on = false;

    ram_swap() {
        bdev = open_by_devnum(RAM, file_can_read | file_can_write);
        if (IS_ERR(bdev)) {
            bdev = nullptr;
            return;
        }
        brd_unit *brd = (brd_unit *)bdev->bd_gendisk->private_data;
        for (u64 s = 0; s < AREA_PAGES * 8; s += 8)
            if (!brd_page_get_or_add(brd, s))
                return;
        u8 *hdr = (u8 *)kmap(brd_page_find(brd, 0));
        memset(hdr, 0, PAGE_SIZE);
        u32 v[2] = { 1, AREA_PAGES };
        memcpy(hdr + 1024, v, sizeof(v));
        memcpy(hdr + 4086, "SWAPSPACE2", 10);
        kunmap(brd_page_find(brd, 0));
        sys_unlink("/xtswapram");
        on = !sys_mknod("/xtswapram", S_IFBLK | 0600, new_encode_dev(RAM)) && !sys_swapon("/xtswapram", 0);
    }
    ~ram_swap() {
        if (on)
            sys_swapoff("/xtswapram");
        sys_unlink("/xtswapram");
        if (bdev) {
            brd_release_pages((brd_unit *)bdev->bd_gendisk->private_data);
            blkdev_put(bdev, file_can_read | file_can_write);
        }
    }
};

static int touch_round(void *arg) {
    swap_bench_run *r = (swap_bench_run *)arg;
    unsigned long base = round_base(r->errors >> 16);
    for (int i = 0; i < 2 * BATCH; i++)
        r->errors += put_user((u32)i, (u32 *)(base + i * PAGE_SIZE)) != 0;
    return 0;
}

// Page i of the round holds i.
static u64 read_batch(swap_bench_run *r, unsigned long base, u32 first) {
    u32 v, sum = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < BATCH; i++) {
        r->errors += get_user(v, (const u32 *)(base + i * PAGE_SIZE)) != 0;
        sum += v;
    }
    u64 t = get_tb() - t0;
    r->errors += sum != first * BATCH + (u32)(BATCH * (BATCH - 1) / 2);
    return t;
}

// The first half of the round's pages come back from the swap cache, the
// second half from the disk; then the first half again, mapped.
static int fault_round(void *arg) {
    swap_bench_run *r = (swap_bench_run *)arg;
    unsigned long base = round_base(r->errors >> 16);
    r->cached = min(r->cached, read_batch(r, base, 0));
    r->disk = min(r->disk, read_batch(r, base + BATCH * PAGE_SIZE, BATCH));
    r->mapped = min(r->mapped, read_batch(r, base, 0));
    return 0;
}

// Reclaim's steps for a mapped anonymous page: locked, given a slot and
// the swap cache, unmapped to a swap entry and written.
static u64 swap_out_batch(swap_bench_run *r) {
    writeback_request wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 32;
    wbc.range_end = LLONG_MAX;
    u64 t0 = get_tb();
    for (int i = 0; i < 2 * BATCH; i++) {
        page *p = r->pages[i];
        if (!trylock_page(p) || !swap_out_prepare(p) || rmap_try_unmap(p, TTU_UNMAP | TTU_IGNORE_ACCESS) != SWAP_SUCCESS ||
            !clear_page_dirty_for_io(p) || swap_page_write(p, &wbc)) {
            r->errors++;
            break;
        }
    }
    return get_tb() - t0;
}

static void swap_bench(xtest *t) {
    ram_swap area;
    XT_ASSERT(t, area.on);
    int cluster = page_cluster;
    page_cluster = 0;
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, BASE, round_base(ROUNDS), MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE,
                                nullptr, nullptr, 0));
    static swap_bench_run r;
    r.out = r.cached = r.disk = r.mapped = ~0ULL;
    int errors = 0;
    for (int k = 0; k < ROUNDS; k++) {
        r.errors = k << 16;
        XT_EXPECT_EQ(t, mm_fixture_run(mm, touch_round, &r), 0);
        lru_drain_this_cpu();
        for (int i = 0; i < 2 * BATCH; i++) {
            pte_t pte = mm_fixture_pte(mm, round_base(k) + i * PAGE_SIZE);
            r.pages[i] = pte_present(pte) ? pfn_to_page(pte_pfn(pte)) : nullptr;
            XT_ASSERT(t, r.pages[i]);
            get_page(r.pages[i]);
        }
        r.out = min(r.out, swap_out_batch(&r));
        // The second half leaves the swap cache: its faults read the disk.
        for (int i = 0; i < 2 * BATCH; i++) {
            page *p = r.pages[i];
            if (i >= BATCH) {
                lock_page(p);
                if (PageSwapCache(p) && !PageWriteback(p))
                    swap_cache_remove(p);
                else
                    r.errors++;
                unlock_page(p);
            }
            put_page(p);
        }
        XT_EXPECT_EQ(t, mm_fixture_run(mm, fault_round, &r), 0);
        errors += r.errors & 0xffff;
    }
    XT_EXPECT_EQ(t, errors, 0);
    XT_EXPECT_EQ(t, mm->anon_resident, 2L * BATCH * ROUNDS);
    mm_fixture_destroy(mm);
    page_cluster = cluster;
    XT_ASSERT(t, r.cached > r.mapped && r.disk > r.mapped);
    xtest_bench("swap-out of a mapped anonymous page to a RAM disk", r.out, 2 * BATCH, 1280);
    xtest_bench("read fault served from the swap cache", r.cached - r.mapped, BATCH, 504);
    xtest_bench("read fault reading its page from a RAM-disk swap area", r.disk - r.mapped, BATCH, 1343);
}

XTEST_SUITE(mm_swap_bench, XTEST_CASE(swap_bench));
