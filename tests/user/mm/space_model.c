// A model of the process's address space driven by random calls: mmap,
// munmap, mprotect, mremap, mlock and munlock, brk, msync, mincore, stores
// and fork with copy-on-write, over anonymous, shared anonymous and tmpfs
// file mappings. After every call the model is checked against
// /proc/self/maps, VmSize, VmLck, Committed_AS, mincore and the contents
// of the pages. The cases run it as root, as an unprivileged user under a
// memory-lock limit, under strict overcommit, and while a hog runs memory
// out and the out-of-memory killer ends it again and again.
//
// Seeded and replayable: "mm_model_seed=N" and "mm_model_steps=N" (boot
// words, so environment entries) set the first case's seed and the steps
// of every case, "mm_model_case=NAME" runs one case; a divergence prints
// the seed, the step and the calls before it.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define P 4096UL
// Mappings the kernel places land from here up; nothing else lives here.
#define REGION 0x30000000UL
// 16384 pages are 64 MB, so the region ends at 0x34000000, and with the 64 pages of SPILL the
// modelled area ends at 0x34040000.
#define REGION_PAGES 16384
// Room above the region for a placement that starts in it.
#define SPILL 64
#define NPAGES (REGION_PAGES + SPILL)
#define ARRAY_END (REGION + NPAGES * P)
// Fixed-address calls land in the first pages, across a page-table
// boundary (2 MB).
#define WIN_PAGES 768
// This also sizes the arrays in struct object. op_mmap draws its length from some_len(16), which
// gives at most 3 * 16 = 48 pages, so a shared anonymous object fits too. Raising one number
// without the other would let model_store write past val.
#define FILE_PAGES 48
#define NFILES 2 // file 0 is open for writing, file 1 only for reading
#define NSHM 32
#define HEAP_PAGES 48
// The last word of a page is its first word XORed with this, so a check sees both ends of the page
// and notices when they come from different stores.
#define MASK 0x5a5a5a5aU
#define HIST 24
// The most pages one mremap moves.
#define MOVE_MAX 96

// K_NONE is 0 on purpose of the model's bookkeeping: clearing a struct pg with memset is what
// marks the page as unmapped.
enum { K_NONE, K_ANON, K_SHM, K_FILE };
// The flags are kept in the uint8_t fl of struct pg, so a new one must not exceed 128.
enum {
    F_SHARED = 1,  // shown 's': a shared file or shared anonymous mapping
    F_LOCKED = 2,
    F_ACCT = 4,    // charged to the commitment
    F_NORES = 8,   // made with MAP_NORESERVE outside strict overcommit
    F_TOUCHED = 16, // an anonymous page with an entry (resident)
    F_COPIED = 32, // a private file page with a copy of its own
};

// The model's view of one page of address space. Attributes are kept by page and not by mapping,
// so splits and joins of the kernel's records need no bookkeeping here; maps_check compares the
// pages with whatever records the kernel shows.
struct pg {
    uint8_t kind, prot, fl, obj;
    uint32_t off; // page in the file or shared object
    uint32_t val; // the page's first word, when it is its own
};

struct object {
    uint32_t npages;
    // refs counts the model's pages that show the object, not its mappings: a five-page mapping
    // holds five references, and unmapping two of them leaves three. At zero the slot is cleared
    // and may be taken again.
    int refs, noreserve;
    uint32_t val[FILE_PAGES];
    uint8_t exists[FILE_PAGES]; // shared anonymous: the page was made
};

struct record {
    unsigned long start, end, off, ino;
    char perms[5];
};

struct env {
    int strict;   // overcommit_memory 2
    long lock_limit; // pages, or -1 for a privileged caller
    int pressure; // a hog runs memory out meanwhile
};

static struct pg pages[NPAGES];
static struct object files[NFILES], shms[NSHM];
static int file_fd[NFILES];
static unsigned long file_ino[NFILES];
static struct {
    unsigned long start, cur;
    uint32_t val[HEAP_PAGES];
    uint8_t touched[HEAP_PAGES];
} heap;

// The maps lines that overlap the modelled area, as of the last maps_read. The calls do not
// refresh them, so during an operation they still describe the address space before its system
// call; op_mlock and op_mremap depend on that.
static struct record recs[4096];
static int nrecs;
static unsigned long maps_pages; // every line's pages

static struct env env;
static unsigned long seed_base = 1; // the first case's seed; the others count up
static struct xtest *xt;
// State of the xorshift generator. A zero state would give zeros forever; model_run adds 1 to the
// multiplied seed, so seed 0 starts from 1.
static uint64_t rng;
static unsigned long seed, step, steps;
static int stopped;
static long vm_gap;               // VmSize less the pages of the maps lines
static long committed_base;       // Committed_AS less the model's charge, in kB
static long hog_kb;               // a live hog's charge
static char hist[HIST][160];
static unsigned hist_n;
static char maps_text[262144];

// One xorshift step, then a multiplication whose upper half is returned. The operations and the
// sampling checks draw from the same sequence, so adding, removing or reordering a draw changes
// what an existing seed replays.
static uint32_t rnd(void) {
    rng ^= rng >> 12;
    rng ^= rng << 25;
    rng ^= rng >> 27;
    return (uint32_t)((rng * 0x2545f4914f6cdd1dULL) >> 32);
}

// A limit of 0 gives 0 without drawing, so the sequence does not advance in that case.
static unsigned long below(unsigned long n) { return n ? rnd() % n : 0; }
static int chance(int percent) { return (int)below(100) < percent; }

// Calls made and refused, by kind, shown at the end of a case.
enum { C_MMAP, C_MUNMAP, C_MPROTECT, C_MLOCK, C_MREMAP, C_BRK, C_MSYNC, C_MINCORE, C_STORE,
       C_FORK, C_KINDS };
static const char *const call_names[C_KINDS] = { "mmap", "munmap", "mprotect", "mlock",
                                                 "mremap", "brk", "msync", "mincore",
                                                 "store", "fork" };
// The second index is 0 for calls that succeeded and 1 for refused ones; the printed total is the
// sum of both.
static unsigned long calls[C_KINDS][2];

static void tally(int kind, int refused) { calls[kind][refused != 0]++; }

static void tally_print(const char *name) {
    char line[256];
    int n = snprintf(line, sizeof(line), "mm_model: %s calls (refused):", name);
    // snprintf returns the length it wanted to write, so n can pass the end of line when the text
    // is cut. The loop condition then stops before sizeof(line) - n would wrap.
    for (int k = 0; k < C_KINDS && n < (int)sizeof(line); k++)
        n += snprintf(line + n, sizeof(line) - n, " %s %lu (%lu)", call_names[k],
                      calls[k][0] + calls[k][1], calls[k][1]);
    dprintf(1, "%s\n", line);
}

__attribute__((format(printf, 1, 2))) static void note(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // hist is a ring and hist_n keeps counting: with 24 entries, the note made when hist_n is 24
    // overwrites slot 0.
    char *h = hist[hist_n++ % HIST];
    int n = snprintf(h, sizeof(hist[0]), "%lu: ", step);
    vsnprintf(h + n, sizeof(hist[0]) - n, fmt, ap);
    va_end(ap);
}

// The first divergence ends the case: the model is out of step after it.
__attribute__((format(printf, 1, 2))) static int diverge(const char *fmt, ...) {
    // The return value is -1 in every case, so a check can report and fail in one statement. Later
    // divergences in the same run stay silent, since they would follow from the first.
    if (stopped)
        return -1;
    stopped = 1;
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // The oldest note still held: after 30 notes the loop prints numbers 6 to 29, oldest first.
    unsigned first = hist_n > HIST ? hist_n - HIST : 0;
    for (unsigned i = first; i < hist_n; i++)
        dprintf(1, "mm_model:   %s\n", hist[i % HIST]);
    // The replay hint names seed_base, not the seed of this run, because a case adds its own
    // offset to the base: model_strict run with base 5 uses seed 7, and passing 7 back would make
    // it 9. The step is given as the step count, so the replay ends at the divergence.
    XT_FAIL(xt, "seed %lu step %lu: %s (again: mm_model_seed=%lu mm_model_case=%s "
                "mm_model_steps=%lu)", seed, step, msg, seed_base, xt->name, step);
    return -1;
}

// There is no range check here; an address from outside must pass in_array first.
static struct pg *page_at(unsigned long addr) { return &pages[(addr - REGION) / P]; }
static unsigned long addr_of(const struct pg *p) { return REGION + (unsigned long)(p - pages) * P; }
// The length is compared with the room left after addr, so a large len cannot wrap the sum. The
// tests on addr come first and keep the subtraction from going below zero.
static int in_array(unsigned long addr, unsigned long len) {
    return addr >= REGION && addr <= ARRAY_END && len <= ARRAY_END - addr;
}

// Meant for file and shared anonymous pages; a caller has to rule out the other kinds, as their
// obj names nothing.
static struct object *obj_of(const struct pg *p) {
    return p->kind == K_FILE ? &files[p->obj] : &shms[p->obj];
}

// An object's size does not grow with a mapping of it. A three-page mapping of a file from page 47
// has one page inside the 48-page file and two past its end, and touching those raises SIGBUS.
// Anonymous pages have no end.
static int past_end(const struct pg *p) {
    return (p->kind == K_FILE || p->kind == K_SHM) && p->off >= obj_of(p)->npages;
}

static int private_file(const struct pg *p) { return p->kind == K_FILE && !(p->fl & F_SHARED); }

// An uncopied private file page has no value of its own: it shows what the file holds now, so a
// later store through a shared mapping changes it as well. The page must not be past its object's
// end, or the index would leave val.
static uint32_t content(const struct pg *p) {
    if (p->kind == K_ANON || (private_file(p) && (p->fl & F_COPIED)))
        return p->val;
    return obj_of(p)->val[p->off];
}

// Zero stays zero, so an untouched page, which reads as zeros at both ends, passes the same test
// as a written one. For example 1 gives 0x5a5a5a5b.
static uint32_t second_word(uint32_t v) { return v ? v ^ MASK : 0; }

// What a fault by the kernel leaves: an entry, a private copy for a write.
static void touch(struct pg *p, int write) {
    p->fl |= F_TOUCHED;
    if (p->kind == K_SHM)
        shms[p->obj].exists[p->off] = 1;
    // The copy takes the file's word at the moment of the first write and is cut off from the file
    // afterwards. A second write finds F_COPIED set and must not take the file's word again.
    if (write && private_file(p) && !(p->fl & F_COPIED)) {
        p->val = files[p->obj].val[p->off];
        p->fl |= F_COPIED;
    }
}

// The page cannot be faulted in (no access, or past its object's end).
static int unfaultable(const struct pg *p) { return !p->prot || past_end(p); }

// The kernel faulting pages in (mlock, a locked or populated mmap): in
// order, up to the first that cannot be.
static void fault_in(unsigned long a, unsigned long end) {
    for (; a < end; a += P) {
        struct pg *p = page_at(a);
        if (unfaultable(p))
            return;
        // A writable page is faulted in as for a write, so a private writable file page gets its
        // own copy here although nothing was stored; a read-only one goes on showing the file.
        touch(p, p->prot & PROT_WRITE);
    }
}

// Dropping the last reference wipes the object's contents too. A page that moves must therefore
// take its new reference before it gives up the old one, as model_move does.
static void obj_put(struct pg *p) {
    if (p->kind == K_SHM && --shms[p->obj].refs == 0)
        memset(&shms[p->obj], 0, sizeof(shms[0]));
}

static void obj_get(struct pg *p) {
    if (p->kind == K_SHM)
        shms[p->obj].refs++;
}

static void model_unmap(unsigned long a, unsigned long len) {
    for (unsigned long e = a + len; a < e; a += P) {
        if (!in_array(a, P))
            continue;
        struct pg *p = page_at(a);
        if (p->kind)
            obj_put(p);
        memset(p, 0, sizeof(*p));
    }
}

// The range must lie within the array. An empty range counts as free.
static int range_free(unsigned long a, unsigned long len) {
    for (unsigned long e = a + len; a < e; a += P)
        if (page_at(a)->kind)
            return 0;
    return 1;
}

// All bits of fl must be set for a page to count, so count_pages(0) gives the number of mapped
// pages.
static long count_pages(int fl) {
    long n = 0;
    for (int i = 0; i < NPAGES; i++)
        if (pages[i].kind && (pages[i].fl & fl) == fl)
            n++;
    return n;
}

// Both ends are rounded up, so the page in which the heap's start lies is not counted. With the
// start at 0x100 into a page, a break at 0x200 gives no pages and one at 0x1001 gives one.
static unsigned long heap_pages(void) {
    unsigned long base = (heap.start + P - 1) & ~(P - 1);
    return (((heap.cur + P - 1) & ~(P - 1)) - base) / P;
}

static unsigned long heap_base(void) { return (heap.start + P - 1) & ~(P - 1); }

// The pages the model has charged: private writable mappings, the heap,
// and the shared objects (whole, or by page made without a reservation).
static long model_charge(void) {
    long n = count_pages(F_ACCT) + (long)heap_pages();
    for (int i = 0; i < NSHM; i++) {
        if (!shms[i].refs)
            continue;
        // A reserved object is charged in full while it has any reference: if two pages of a
        // five-page object remain mapped, it still counts five. Without a reservation, a page
        // counts once it exists, whichever mapping made it.
        if (!shms[i].noreserve) {
            n += shms[i].npages;
            continue;
        }
        for (unsigned j = 0; j < shms[i].npages; j++)
            n += shms[i].exists[j];
    }
    return n;
}

// Files.

// Faults on access, caught.

static sigjmp_buf fault_jump;
static volatile int fault_sig;

static void on_fault(int sig) {
    fault_sig = sig;
    // The jump leaves the handler without returning from it. The sigsetjmp calls save the signal
    // mask (their second argument is 1), so the signal is unblocked again; otherwise the next
    // expected fault would kill the process.
    siglongjmp(fault_jump, 1);
}

// Reads the first and last words of a page: 0, or the signal it raised.
static int probe(unsigned long addr, uint32_t *w0, uint32_t *w1) {
    fault_sig = 0;
    if (sigsetjmp(fault_jump, 1))
        return fault_sig;
    *w0 = *(volatile uint32_t *)addr;
    *w1 = *(volatile uint32_t *)(addr + P - 4);
    return 0;
}

// Both words lie on one page, so a store that the protection refuses already fails at the first
// word and leaves the page as it was.
static int poke(unsigned long addr, uint32_t v) {
    fault_sig = 0;
    if (sigsetjmp(fault_jump, 1))
        return fault_sig;
    *(volatile uint32_t *)addr = v;
    *(volatile uint32_t *)(addr + P - 4) = second_word(v);
    return 0;
}

// Protection is judged before the object's end: a read-only page past the end raises SIGBUS on a
// read but SIGSEGV on a write, and a PROT_NONE page raises SIGSEGV for both.
static int expected_fault(const struct pg *p, int write) {
    if (!p->prot || (write && !(p->prot & PROT_WRITE)))
        return SIGSEGV;
    return past_end(p) ? SIGBUS : 0;
}

// Checks.

static int maps_read(void) {
    if (xtest_file_read("/proc/self/maps", maps_text, sizeof(maps_text)) < 0)
        return diverge("/proc/self/maps cannot be read");
    nrecs = 0;
    maps_pages = 0;
    for (char *l = maps_text; *l;) {
        struct record r = { 0 };
        unsigned dmaj, dmin;
        unsigned long long off;
        // The seven fields up to the inode must all convert; a path after them is ignored, and the
        // device numbers are read just to get past them.
        if (sscanf(l, "%lx-%lx %4s %llx %x:%x %lu", &r.start, &r.end, r.perms, &off, &dmaj,
                   &dmin, &r.ino) != 7)
            return diverge("bad maps line: %.60s", l);
        r.off = (unsigned long)off;
        // Pages are counted for lines outside the modelled area too, because VmSize, which
        // figures_check compares with the sum, covers the whole process.
        maps_pages += (r.end - r.start) / P;
        // A line that only partly overlaps the area is kept as well, so that maps_check can report
        // it as crossing the edge.
        if (r.end > REGION && r.start < ARRAY_END) {
            if (nrecs == (int)(sizeof(recs) / sizeof(recs[0])))
                return diverge("too many lines in maps");
            recs[nrecs++] = r;
        }
        char *nl = strchr(l, '\n');
        if (!nl)
            break;
        l = nl + 1;
    }
    return 0;
}

// The answer is as old as the last maps_read, and the pointer is valid until the next one. An
// address in a gap, or outside the modelled area, gives NULL.
static const struct record *record_of(unsigned long addr) {
    for (int i = 0; i < nrecs; i++)
        if (recs[i].start <= addr && addr < recs[i].end)
            return &recs[i];
    return NULL;
}

static int maps_check(void) {
    if (maps_read())
        return -1;
    unsigned long covered = 0;
    for (int i = 0; i < nrecs; i++) {
        const struct record *r = &recs[i];
        if (r->start < REGION || r->end > ARRAY_END)
            return diverge("line %lx-%lx crosses the model's area", r->start, r->end);
        const struct pg *first = page_at(r->start);
        for (unsigned long a = r->start; a < r->end; a += P) {
            const struct pg *p = page_at(a);
            if (!p->kind)
                return diverge("maps %lx-%lx %s: %lx is not mapped", r->start, r->end, r->perms,
                               a);
            char want[5] = { p->prot & PROT_READ ? 'r' : '-', p->prot & PROT_WRITE ? 'w' : '-',
                             p->prot & PROT_EXEC ? 'x' : '-', p->fl & F_SHARED ? 's' : 'p', 0 };
            if (strcmp(want, r->perms))
                return diverge("maps %lx-%lx %s: %lx should be %s", r->start, r->end, r->perms,
                               a, want);
            // Neighbouring mappings may be shown as one line, but just when they belong to one
            // object. Anonymous pages have obj 0, so any of them may share a line.
            if (p->kind != first->kind || p->obj != first->obj)
                return diverge("maps %lx-%lx joins %lx of another object", r->start, r->end, a);
            if (p->kind == K_ANON) {
                if (r->ino)
                    return diverge("maps %lx-%lx: anonymous with inode %lu", r->start, r->end,
                                   r->ino);
            } else {
                // Offsets must run on through the line: with offset 0x2000, its third page has to
                // be page 4 of the object. This catches a join of two pieces whose offsets do not
                // follow on.
                if (r->off + (a - r->start) != (unsigned long)p->off * P)
                    return diverge("maps %lx-%lx offset %lx: %lx is page %u", r->start, r->end,
                                   r->off, a, p->off);
                if (p->kind == K_FILE && r->ino != file_ino[p->obj])
                    return diverge("maps %lx-%lx inode %lu, not file %d's", r->start, r->end,
                                   r->ino, p->obj);
            }
            covered++;
        }
    }
    // The loop proved that the pages shown are in the model. Equal counts then prove the other
    // direction, that no page of the model is absent from maps.
    if ((long)covered != count_pages(0))
        return diverge("maps covers %lu pages of the model's %ld", covered, count_pages(0));
    return 0;
}

static int figures_check(int child) {
    long size = xtest_file_number("/proc/self/status", "VmSize:");
    long lck = xtest_file_number("/proc/self/status", "VmLck:");
    // VmSize is in kB, so a quarter of it is pages. The difference from the sum of the maps lines
    // is whatever baseline found; a change means the kernel's count drifted from its records.
    if (size / 4 - (long)maps_pages != vm_gap)
        return diverge("VmSize %ld kB with %lu pages in maps (gap %ld, was %ld)", size,
                       maps_pages, size / 4 - (long)maps_pages, vm_gap);
    long want = child ? 0 : count_pages(F_LOCKED) * 4;
    if (lck != want)
        return diverge("VmLck %ld kB, the model has %ld", lck, want);
    // Committed_AS is a figure of the whole system. While the child lives it includes the private
    // charges of both processes, which neither model adds up.
    if (child)
        return 0;
    long c = xtest_file_number("/proc/meminfo", "Committed_AS:");
    long m = committed_base + model_charge() * 4;
    // A hog being made, which may wait for memory halfway, holds part of
    // its charge.
    if (c != m && !(hog_kb && c > m && c <= m + hog_kb))
        return diverge("Committed_AS %ld kB, the model has %ld%s", c, m,
                       hog_kb ? " (up to a hog's more)" : "");
    return 0;
}

static int page_check(struct pg *p) {
    unsigned long a = addr_of(p);
    uint32_t w0 = 0, w1 = 0;
    int sig = probe(a, &w0, &w1);
    int want = expected_fault(p, 0);
    if (sig != want)
        return diverge("read of %lx: signal %d, want %d", a, sig, want);
    if (sig)
        return 0;
    uint32_t v = content(p);
    // The probe itself brought the page in, so the model must note that or the next mincore check
    // would disagree. A probe that faulted returns earlier and leaves the page unmarked.
    touch(p, 0);
    if (w0 != v || w1 != second_word(v))
        return diverge("%lx holds %08x %08x, want %08x %08x", a, w0, w1, v, second_word(v));
    return 0;
}

static int heap_check(unsigned long i) {
    unsigned long a = heap_base() + i * P;
    uint32_t w0 = 0, w1 = 0;
    if (probe(a, &w0, &w1))
        return diverge("heap page %lx faults", a);
    heap.touched[i] = 1;
    if (w0 != heap.val[i] || w1 != second_word(heap.val[i]))
        return diverge("heap %lx holds %08x %08x, want %08x", a, w0, w1, heap.val[i]);
    return 0;
}

// The quick form samples six pages of the window and one heap page, the full form reads
// everything. Either way the reads make pages resident, and the samples are drawn from the
// replayed sequence, so changing their number changes later steps.
static int contents_check(int all) {
    if (all) {
        for (int i = 0; i < NPAGES; i++)
            if (pages[i].kind && page_check(&pages[i]))
                return -1;
        for (unsigned long i = 0; i < heap_pages(); i++)
            if (heap_check(i))
                return -1;
        return 0;
    }
    for (int k = 0; k < 6; k++) {
        struct pg *p = &pages[below(WIN_PAGES)];
        if (p->kind && page_check(p))
            return -1;
    }
    if (heap_pages())
        return heap_check(below(heap_pages()));
    return 0;
}

// Pages with their own memory are in once touched. The files were written in full on tmpfs, so
// their pages count as in even for a mapping that has not touched them, and a shared anonymous
// page counts once any mapping or process has made it.
static unsigned char resident(const struct pg *p) {
    if (p->kind == K_ANON || (private_file(p) && (p->fl & F_COPIED)))
        return (p->fl & F_TOUCHED) != 0;
    if (past_end(p))
        return 0;
    return p->kind == K_FILE ? 1 : shms[p->obj].exists[p->off];
}

static unsigned char vec[NPAGES];

static int mincore_check(void) {
    // Mapped pages are asked about in unbroken runs, since mincore fails with ENOMEM when its
    // range includes a hole.
    for (int i = 0; i < NPAGES;) {
        if (!pages[i].kind) {
            i++;
            continue;
        }
        int j = i;
        while (j < NPAGES && pages[j].kind)
            j++;
        unsigned long a = REGION + (unsigned long)i * P;
        if (mincore((void *)a, (unsigned long)(j - i) * P, vec))
            return diverge("mincore %lx +%d pages: %s", a, j - i, strerror(errno));
        for (int k = i; k < j; k++)
            if (vec[k - i] != resident(&pages[k]))
                return diverge("mincore of %lx: %d, the model has %d", REGION + (unsigned long)k * P,
                               vec[k - i], resident(&pages[k]));
        i = j;
    }
    unsigned long n = heap_pages();
    if (n) {
        if (mincore((void *)heap_base(), n * P, vec))
            return diverge("mincore of the heap: %s", strerror(errno));
        for (unsigned long k = 0; k < n; k++)
            if (vec[k] != heap.touched[k])
                return diverge("mincore of heap page %lu: %d, the model has %d", k, vec[k],
                               heap.touched[k]);
    }
    return 0;
}

// pread bypasses the mappings: it must show stores made through shared ones and none of those made
// to private copies.
static int files_check(void) {
    uint32_t w[2];
    for (int f = 0; f < NFILES; f++) {
        unsigned p = (unsigned)below(FILE_PAGES);
        if (pread(file_fd[f], &w[0], 4, (off_t)p * P) != 4 ||
            pread(file_fd[f], &w[1], 4, (off_t)p * P + P - 4) != 4)
            return diverge("pread of file %d page %u", f, p);
        uint32_t v = files[f].val[p];
        if (w[0] != v || w[1] != second_word(v))
            return diverge("file %d page %u reads %08x %08x, want %08x", f, p, w[0], w[1], v);
    }
    return 0;
}

// The order matters. maps_check fills maps_pages for figures_check, and mincore has to be asked
// before contents_check reads pages and so makes them resident. Unless a full check is asked for,
// mincore runs at every 8th step and all pages are read at every 64th.
static int check_all(int child, int full) {
    if (maps_check() || figures_check(child))
        return -1;
    if (!child && (full || step % 8 == 0) && mincore_check())
        return -1;
    return contents_check(full || step % 64 == 0) || files_check();
}

// The calls.

static const int prots[] = { PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE, PROT_READ | PROT_EXEC,
                             PROT_READ | PROT_WRITE | PROT_EXEC };

static int some_prot(void) {
    // Percentages matching prots by index and adding up to 100. A draw of 40 loses 10 and then 25,
    // and the remaining 5 is below 50, which picks read and write.
    static const int weights[] = { 10, 25, 50, 8, 7 };
    int r = (int)below(100);
    for (int i = 0; i < 5; i++) {
        if (r < weights[i])
            return prots[i];
        r -= weights[i];
    }
    return PROT_READ;
}

// A page address the calls aim at: mostly mapped ones.
static unsigned long some_addr(void) {
    // Up to eight draws look for a mapped page, each made with a chance of 80 percent; when none
    // is found, any page of the window is taken, mapped or not. The 256 extra pages reach mappings
    // that run past the window.
    for (int i = 0; i < 8 && chance(80); i++) {
        unsigned long idx = below(WIN_PAGES + 256);
        if (pages[idx].kind)
            return REGION + idx * P;
    }
    return REGION + below(WIN_PAGES) * P;
}

// With a maximum of 16, 85 percent of the lengths are 1 to 16 pages and the rest 1 to 48.
static unsigned long some_len(unsigned long max) {
    return (chance(85) ? 1 + below(max) : 1 + below(3 * max)) * P;
}

// A range for a call: mostly within the mapped pages from a mapped start,
// else any length; the length in bytes.
static unsigned long some_range(unsigned long *a, unsigned long max) {
    *a = some_addr();
    unsigned long run = 0;
    while (run < max && in_array(*a + run * P, P) && page_at(*a + run * P)->kind)
        run++;
    return run && chance(75) ? (1 + below(run)) * P : some_len(max);
}

// All pages asked for count, even those already locked. With a limit of 16 and 10 locked, 6 more
// pass and 7 are refused. A limit of -1 refuses nothing.
static int lock_refused(long pages_more) {
    return env.lock_limit >= 0 && count_pages(F_LOCKED) + pages_more > env.lock_limit;
}

// A negative want is an expected errno with its sign turned; anything else is the exact return
// value. Callers take err straight after the system call, because the printing in between may
// change errno.
static int errno_check(const char *what, long got, int err, long want) {
    if (want < 0) {
        if (got != -1 || err != -want)
            return diverge("%s: %ld (%s), want %s", what, got, got == -1 ? strerror(err) : "ok",
                           strerror((int)-want));
    } else if (got != want) {
        return diverge("%s: %ld (%s), want %ld", what, got, got == -1 ? strerror(err) : "ok",
                       want);
    }
    return 0;
}

// The slot is not reserved by this: it counts as free until model_map takes the first reference.
static int free_shm(void) {
    for (int i = 0; i < NSHM; i++)
        if (!shms[i].refs)
            return i;
    return -1;
}

// Pages [a, a + len) made with the attributes of t, object pages counting
// up from t's.
static void model_map(unsigned long a, unsigned long len, struct pg t) {
    // Old contents of the range are overwritten without dropping their references, so the caller
    // has to run model_unmap on it first.
    for (unsigned long i = 0; i < len / P; i++) {
        struct pg *p = page_at(a + i * P);
        *p = t;
        p->off = t.off + (uint32_t)i;
        obj_get(p);
    }
}

// Of 100 draws about 40 are anonymous, 15 shared anonymous, 25 on the writable file and 20 on the
// read-only one. The arguments are drawn first, then the real call is made, then the expected
// outcome is worked out from the model, and the model changes last.
static int op_mmap(void) {
    int kind = (int)below(100);
    int f = -1, shared = 0;
    if (kind < 40) {
        kind = K_ANON;
    } else if (kind < 55) {
        kind = K_SHM;
        shared = 1;
    } else {
        f = kind < 80 ? 0 : 1;
        kind = K_FILE;
        shared = chance(50);
    }
    int s = kind == K_SHM ? free_shm() : 0;
    // With all 32 objects in use, a shared anonymous request becomes a private one.
    if (s < 0) {
        kind = K_ANON;
        shared = 0;
    }
    int prot = some_prot();
    unsigned long len = some_len(16);
    int flags = (shared ? MAP_SHARED : MAP_PRIVATE) | (kind == K_FILE ? 0 : MAP_ANONYMOUS);
    int fixed = chance(70);
    unsigned long addr = 0;
    if (fixed) {
        flags |= MAP_FIXED;
        addr = REGION + below(WIN_PAGES) * P;
    } else if (chance(30)) {
        addr = REGION + below(WIN_PAGES) * P;
    }
    if (chance(10))
        flags |= MAP_LOCKED;
    if (chance(15))
        flags |= MAP_NORESERVE;
    if (chance(10))
        flags |= MAP_POPULATE;
    uint32_t off = kind == K_FILE ? (uint32_t)below(FILE_PAGES) : 0;
    if (fixed && !in_array(addr, len))
        return 0;

    unsigned long r = (unsigned long)mmap((void *)addr, len, prot, flags,
                                          kind == K_FILE ? file_fd[f] : -1, (off_t)off * P);
    int err = errno;
    tally(C_MMAP, r == (unsigned long)MAP_FAILED);
    note("mmap(%lx, %lx, %d, %#x, file %d, page %u) = %lx", addr, len, prot, flags, f, off, r);

    long want = 0;
    // The lock limit comes before the file's access: a locked, shared and writable mapping of file
    // 1 over the limit gives EAGAIN, not EACCES. The count is taken before model_unmap, so locked
    // pages that a fixed mapping would replace still count against the limit.
    if ((flags & MAP_LOCKED) && lock_refused((long)(len / P)))
        want = -EAGAIN;
    else if (kind == K_FILE && shared && f == 1 && (prot & PROT_WRITE))
        want = -EACCES;
    if (want)
        return errno_check("mmap", r == (unsigned long)MAP_FAILED ? -1 : (long)r, err, want);
    if (r == (unsigned long)MAP_FAILED)
        return diverge("mmap failed: %s", strerror(err));
    if (r & (P - 1) || r < REGION)
        return diverge("mmap placed at %lx", r);
    if (fixed && r != addr)
        return diverge("fixed mmap at %lx, not %lx", r, addr);
    if (!fixed) {
        // The kernel may choose a place the array does not cover. Such a mapping is removed at
        // once and the model stays as it was.
        if (!in_array(r, len))
            return munmap((void *)r, len) ? diverge("munmap of a far placement") : 0;
        if (!range_free(r, len))
            return diverge("mmap placed over mapped pages at %lx", r);
        // A hint without MAP_FIXED must be followed when its whole range is free; a different
        // place is accepted just when the hint was taken.
        if (addr && r != addr && in_array(addr, len) && range_free(addr, len))
            return diverge("mmap hint %lx free but placed at %lx", addr, r);
    }

    // The old pages go after the call is known to have succeeded, since a refused mapping leaves
    // what was there.
    model_unmap(r, len);
    struct pg t = { .kind = (uint8_t)kind, .prot = (uint8_t)prot, .off = off };
    if (shared)
        t.fl |= F_SHARED;
    if (flags & MAP_LOCKED)
        t.fl |= F_LOCKED;
    // Strict overcommit ignores MAP_NORESERVE, so the pages are charged as usual and do not get
    // F_NORES.
    int nores = (flags & MAP_NORESERVE) && !env.strict;
    if (nores)
        t.fl |= F_NORES;
    if (!shared && (prot & PROT_WRITE) && !nores)
        t.fl |= F_ACCT;
    if (kind == K_FILE)
        t.obj = (uint8_t)f;
    if (kind == K_SHM) {
        t.obj = (uint8_t)s;
        memset(&shms[s], 0, sizeof(shms[s]));
        shms[s].npages = (uint32_t)(len / P);
        shms[s].noreserve = nores;
    }
    model_map(r, len, t);
    // Faulting in stops quietly at the first page that cannot be brought in, and the mmap still
    // succeeds. A locked PROT_NONE mapping is thus locked with no page touched.
    if (flags & (MAP_LOCKED | MAP_POPULATE))
        fault_in(r, r + len);
    return 0;
}

static int op_munmap(void) {
    unsigned long a, len = some_range(&a, 24);
    if (!in_array(a, len))
        return 0;
    int r = munmap((void *)a, len);
    tally(C_MUNMAP, r);
    note("munmap(%lx, %lx) = %d", a, len, r);
    if (r)
        return diverge("munmap: %s", strerror(errno));
    model_unmap(a, len);
    return 0;
}

// File 1 is open for reading alone, so a shared mapping of it cannot become writable. A private
// one can, because its stores go to copies.
static int may_write(const struct pg *p) { return !(p->kind == K_FILE && (p->fl & F_SHARED) && p->obj == 1); }

static int op_mprotect(void) {
    unsigned long a, len = some_range(&a, 24);
    int prot = some_prot();
    if (!in_array(a, len))
        return 0;
    int r = mprotect((void *)a, len, prot);
    int err = errno;
    tally(C_MPROTECT, r);
    note("mprotect(%lx, %lx, %d) = %d", a, len, prot, r);
    long want = 0;
    // The call works from low to high and keeps what it did before a failure: with two mapped
    // pages and then a hole, both pages get the new protection and the result is ENOMEM.
    for (unsigned long e = a + len; a < e; a += P) {
        struct pg *p = page_at(a);
        if (!p->kind) {
            want = -ENOMEM;
            break;
        }
        if ((prot & PROT_WRITE) && !may_write(p)) {
            want = -EACCES;
            break;
        }
        // A private page is charged when it first becomes writable and stays charged afterwards:
        // read-only to writable adds F_ACCT, and going back to read-only does not remove it.
        // Shared and unreserved pages are left out.
        if ((prot & PROT_WRITE) &&
            !(p->fl & (F_ACCT | F_SHARED | F_NORES)) && !(p->prot & PROT_WRITE))
            p->fl |= F_ACCT;
        p->prot = (uint8_t)prot;
    }
    return errno_check("mprotect", r, err, want);
}

static int op_mlock(void) {
    unsigned long a, len = some_range(&a, 12);
    int on = chance(60);
    if (!in_array(a, len))
        return 0;
    int r = on ? mlock((void *)a, len) : munlock((void *)a, len);
    int err = errno;
    tally(C_MLOCK, r);
    note("%s(%lx, %lx) = %d", on ? "mlock" : "munlock", a, len, r);
    long want = 0;
    // Going over the limit is found before any page changes, and mlock reports it as ENOMEM where
    // mmap gives EAGAIN.
    if (on && lock_refused((long)(len / P)))
        return errno_check("mlock", r, err, -ENOMEM);
    unsigned long e = a + len;
    while (a < e) {
        struct pg *p = page_at(a);
        if (!p->kind) {
            want = -ENOMEM;
            break;
        }
        if (!on) {
            p->fl &= (uint8_t)~F_LOCKED;
            a += P;
            continue;
        }
        // The lines recorded before the call give the pieces the kernel walks. The work has to
        // follow these pieces because a failure stops between them, not at an arbitrary page.
        const struct record *rec = record_of(a);
        if (!rec)
            return diverge("no maps line holds %lx", a);
        unsigned long piece = rec->end < e ? rec->end : e;
        // Pages on one maps line share their lock state, so the first page speaks for the piece.
        // An already locked piece is passed over without faulting its pages in.
        if (p->fl & F_LOCKED) {
            a = piece;
            continue;
        }
        // The whole piece is marked before any page is faulted in, so it stays locked when that
        // fails. For four pages of which the last two are past the file's end, all four end up
        // locked, two are touched, the call gives ENOMEM, and later pieces are not reached.
        for (unsigned long b = a; b < piece; b += P)
            page_at(b)->fl |= F_LOCKED;
        int bad = 0;
        for (; a < piece; a += P) {
            struct pg *q = page_at(a);
            if (unfaultable(q)) {
                bad = 1;
                break;
            }
            touch(q, q->prot & PROT_WRITE);
        }
        if (bad) {
            want = -ENOMEM;
            break;
        }
    }
    return errno_check(on ? "mlock" : "munlock", r, err, want);
}

// The record holding addr after the pages the call unmapped first.
static int clipped_record(unsigned long addr, unsigned long *start, unsigned long *end) {
    // The recorded line is from before the call, while the model's pages already lack what the
    // call unmapped. For a line of pages 10 to 19 whose pages 15 to 19 were just replaced, page 12
    // gives 10 up to 15.
    const struct record *rec = record_of(addr);
    if (!rec || !page_at(addr)->kind)
        return 0;
    unsigned long s = addr, e = addr + P;
    while (s > rec->start && page_at(s - P)->kind)
        s -= P;
    while (e < rec->end && page_at(e)->kind)
        e += P;
    *start = s;
    *end = e;
    return 1;
}

// What mremap finds wrong with the record before it moves or grows it.
static long mremap_refusal(unsigned long addr, unsigned long old_len, unsigned long new_len,
                           unsigned long *rec_end) {
    unsigned long s, e;
    // An old range that leaves its record gives EFAULT, ahead of the lock limit. Callers pass a
    // new length no smaller than the old, so the subtraction below counts the added pages.
    if (!clipped_record(addr, &s, &e) || old_len > e - addr)
        return -EFAULT;
    *rec_end = e;
    const struct pg *p = page_at(addr);
    if ((p->fl & F_LOCKED) && lock_refused((long)((new_len - old_len) / P)))
        return -EAGAIN;
    return 0;
}

// The pages of [addr, addr + old_len) at to, then new pages of the same
// record up to new_len; the added part is faulted in when locked.
static void model_move(unsigned long addr, unsigned long old_len, unsigned long new_len,
                       unsigned long to) {
    static struct pg moved[MOVE_MAX];
    struct pg t = *page_at(addr);
    unsigned long n = old_len / P;
    for (unsigned long i = 0; i < n; i++) {
        moved[i] = *page_at(addr + i * P);
        // The reference for the new place is taken before model_unmap drops the old one. Otherwise
        // moving the last pages of a shared object would bring its count to zero and wipe its
        // contents.
        obj_get(&moved[i]);
    }
    model_unmap(addr, old_len);
    // A destination outside the array leaves the model with no trace of the pages, so the
    // references taken above are given back.
    if (!in_array(to, new_len)) {
        for (unsigned long i = 0; i < n; i++)
            obj_put(&moved[i]);
        return;
    }
    model_unmap(to, new_len);
    for (unsigned long i = 0; i < n; i++)
        *page_at(to + i * P) = moved[i];
    // Added pages keep the protection, lock and charge of the first page but start untouched and
    // uncopied, with the offset running on: when two pages move from offset 3, the added ones
    // start at 5. An old length of 0 moves nothing, and the new pages repeat the source's offsets.
    t.fl &= (uint8_t)~(F_TOUCHED | F_COPIED);
    t.val = 0;
    t.off += (uint32_t)n;
    model_map(to + old_len, new_len - old_len, t);
    if ((t.fl & F_LOCKED) && new_len > old_len)
        fault_in(to + old_len, to + new_len);
}

static int op_mremap(void) {
    unsigned long addr, old_len = some_range(&addr, 16), new_len = some_len(24);
    // Mostly within the record that holds addr.
    const struct record *rec = record_of(addr);
    if (rec && chance(70))
        old_len = (1 + below((rec->end - addr) / P)) * P;
    if (chance(10))
        old_len = 0;
    // model_move keeps the old pages in an array of MOVE_MAX entries, so longer ranges are not
    // tried.
    if (old_len > MOVE_MAX * P)
        return 0;
    int kind = (int)below(100);
    int flags = kind < 25 ? 0 : kind < 70 ? MREMAP_MAYMOVE : MREMAP_MAYMOVE | MREMAP_FIXED;
    unsigned long to = REGION + below(WIN_PAGES) * P;
    // Often right beside the record, where the copy may join it.
    if (rec && chance(40))
        to = chance(50) ? rec->end : rec->start - new_len;
    // A place before the record may fall below the region, or wrap, when the new length is large;
    // in_array turns both away.
    if (!in_array(addr, old_len > new_len ? old_len : new_len) || !in_array(to, new_len))
        return 0;
    unsigned long r = (unsigned long)mremap((void *)addr, old_len, new_len, flags, (void *)to);
    int err = errno;
    long got = r == (unsigned long)MAP_FAILED ? -1 : (long)r;
    tally(C_MREMAP, got == -1);
    note("mremap(%lx, %lx, %lx, %d, %lx) = %lx", addr, old_len, new_len, flags, to, r);

    unsigned long rec_end;
    long want;
    if (flags & MREMAP_FIXED) {
        // Overlapping old and new ranges are refused before anything is unmapped, so the model
        // stays as it is.
        if (addr + old_len > to && to + new_len > addr)
            return errno_check("mremap", got, err, -EINVAL);
        // From here the kernel works in steps that a later refusal does not undo: first the
        // destination is emptied, then the surplus of the old range goes, and then the record is
        // looked up. A call that ends in EFAULT has still cleared the destination.
        model_unmap(to, new_len);
        if (old_len >= new_len) {
            model_unmap(addr + new_len, old_len - new_len);
            old_len = new_len;
        }
        if ((want = mremap_refusal(addr, old_len, new_len, &rec_end)))
            return errno_check("mremap", got, err, want);
        if (errno_check("mremap", got, err, (long)to))
            return -1;
        model_move(addr, old_len, new_len, to);
        return 0;
    }
    // Shrinking just unmaps the tail and returns the old address. It comes before the record is
    // looked up, so it succeeds even when nothing is mapped at addr.
    if (old_len >= new_len) {
        model_unmap(addr + new_len, old_len - new_len);
        return errno_check("mremap", got, err, (long)addr);
    }
    if ((want = mremap_refusal(addr, old_len, new_len, &rec_end)))
        return errno_check("mremap", got, err, want);
    // Growth in place needs the old range to end exactly where its record ends and the pages after
    // it to be free. An old length of 0 cannot meet the first condition, so it takes the path of a
    // move.
    if (addr + old_len == rec_end && range_free(rec_end, addr + new_len - rec_end)) {
        if (errno_check("mremap", got, err, (long)addr))
            return -1;
        model_move(addr, old_len, new_len, addr);
        return 0;
    }
    if (!(flags & MREMAP_MAYMOVE))
        return errno_check("mremap", got, err, -ENOMEM);
    if (got == -1)
        return diverge("mremap move failed: %s", strerror(err));
    if (r & (P - 1) || r < REGION)
        return diverge("mremap moved to %lx", r);
    if (in_array(r, new_len) && !range_free(r, new_len))
        return diverge("mremap moved over mapped pages at %lx", r);
    // The source is gone even if the pages landed outside the array; model_move then forgets them,
    // and the real mapping is removed below.
    model_move(addr, old_len, new_len, r);
    if (!in_array(r, new_len) && munmap((void *)r, new_len))
        return diverge("munmap of a far move");
    return 0;
}

static int op_brk(void) {
    unsigned long want = heap.start + below(HEAP_PAGES * P);
    unsigned long r = (unsigned long)syscall(SYS_brk, want);
    tally(C_BRK, r != want);
    note("brk(%lx) = %lx", want, r);
    if (r != want)
        return diverge("brk(%lx) = %lx", want, r);
    unsigned long before = heap_pages();
    heap.cur = want;
    unsigned long after = heap_pages();
    // Pages given back lose their contents. Without this, a heap that shrinks from five pages to
    // two and grows again would be expected to show the old values instead of zeros.
    for (unsigned long i = after; i < before; i++) {
        heap.val[i] = 0;
        heap.touched[i] = 0;
    }
    return 0;
}

static int op_msync(void) {
    static const int flag_set[] = { MS_SYNC, MS_ASYNC, MS_INVALIDATE, MS_SYNC | MS_INVALIDATE,
                                    MS_ASYNC | MS_SYNC, 8 };
    unsigned long a, len = some_range(&a, 16);
    if (chance(5))
        len = 0;
    else
        len -= below(P);
    // The length is mostly not a multiple of the page size, and the call rounds it up: 0x1800
    // bytes cover two pages.
    int flags = flag_set[below(6)];
    if (!in_array(a, len + P))
        return 0;
    int r = msync((void *)a, len, flags);
    int err = errno;
    tally(C_MSYNC, r);
    note("msync(%lx, %lx, %d) = %d", a, len, flags, r);
    long want = 0;
    if ((flags & ~(MS_ASYNC | MS_SYNC | MS_INVALIDATE)) ||
        (flags & (MS_ASYNC | MS_SYNC)) == (MS_ASYNC | MS_SYNC)) {
        want = -EINVAL;
    } else {
        int hole = 0;
        for (unsigned long e = a + ((len + P - 1) & ~(P - 1)); a < e; a += P) {
            const struct pg *p = page_at(a);
            if (!p->kind) {
                // A hole does not end the walk. A locked page after it, with MS_INVALIDATE, turns
                // the result into EBUSY; ENOMEM is given when the end is reached without one.
                hole = 1;
            } else if ((flags & MS_INVALIDATE) && (p->fl & F_LOCKED)) {
                want = -EBUSY;
                break;
            }
        }
        if (!want && hole)
            want = -ENOMEM;
    }
    return errno_check("msync", r, err, want);
}

static int op_mincore(void) {
    unsigned long a, len = some_range(&a, 16);
    if (!in_array(a, len))
        return 0;
    int r = mincore((void *)a, len, vec);
    int err = errno;
    tally(C_MINCORE, r);
    note("mincore(%lx, %lx) = %d", a, len, r);
    // The pages before the first hole are reported even though the call fails, so their bytes are
    // checked in both outcomes.
    unsigned long i = 0, n = len / P;
    while (i < n && page_at(a + i * P)->kind)
        i++;
    if (errno_check("mincore", r, err, i < n ? -ENOMEM : 0))
        return -1;
    for (unsigned long k = 0; k < i; k++)
        if (vec[k] != resident(page_at(a + k * P)))
            return diverge("mincore of %lx: %d, the model has %d", a + k * P, vec[k],
                           resident(page_at(a + k * P)));
    return 0;
}

// Zero is left out because a page holding it could not be told from one that was never written.
static uint32_t some_value(void) {
    uint32_t v;
    do
        v = rnd();
    while (!v);
    return v;
}

// A store into page p as the model sees it.
static void model_store(struct pg *p, uint32_t v) {
    // Touching comes first because it may fill val with the file's word, which the new value must
    // then replace. On a shared page the value goes to the object, so every mapping of that page
    // shows it.
    touch(p, 1);
    if (p->kind == K_ANON || private_file(p))
        p->val = v;
    else
        obj_of(p)->val[p->off] = v;
}

static int store_one(struct pg *p, uint32_t v) {
    unsigned long a = addr_of(p);
    int sig = poke(a, v);
    int want = expected_fault(p, 1);
    tally(C_STORE, sig);
    note("store %08x at %lx: signal %d", v, a, sig);
    if (sig != want)
        return diverge("store at %lx: signal %d, want %d", a, sig, want);
    if (!sig)
        model_store(p, v);
    return 0;
}

static int op_store(void) {
    if (heap_pages() && chance(15)) {
        unsigned long i = below(heap_pages());
        uint32_t v = some_value();
        if (poke(heap_base() + i * P, v))
            return diverge("store to heap page %lu faults", i);
        heap.val[i] = v;
        heap.touched[i] = 1;
        return 0;
    }
    for (int k = 0; k < 8; k++) {
        struct pg *p = page_at(some_addr());
        if (p->kind)
            return store_one(p, some_value());
    }
    return 0;
}

// Stores after a fork, from a seed of their own: the side that makes them
// checks each; the other side applies those to shared pages to its model.
static int fork_stores(uint64_t s, int make) {
    // Both sides swap in the same seed, so they draw the same pages and values. That holds as long
    // as their models agree on which pages are mapped and the draws do not depend on make; the
    // value is therefore drawn before the page is tested.
    uint64_t saved = rng;
    rng = s;
    int ret = 0;
    for (int k = 0; k < 12 && !ret; k++) {
        struct pg *p = page_at(some_addr());
        uint32_t v = some_value();
        if (!p->kind)
            continue;
        // Private pages went separate ways at the fork, so the replaying side skips them, as well
        // as stores that would fault.
        if (make)
            ret = store_one(p, v);
        else if ((p->fl & F_SHARED) && !expected_fault(p, 1))
            model_store(p, v);
    }
    rng = saved;
    return ret;
}

// The child waits for the parent's stores (which copy the pages the
// parent writes while both hold them), checks its own view, stores and
// checks again.
static void child_run(int go, uint64_t parent_seed, uint64_t child_seed) {
    char c;
    for (int i = 0; i < NPAGES; i++)
        pages[i].fl &= (uint8_t)~F_LOCKED; // a child's copies are not locked
    // End of file instead of a byte means that the parent is gone or could not write, and the
    // child gives up.
    if (read(go, &c, 1) != 1)
        _exit(2);
    fork_stores(parent_seed, 0);
    int bad = check_all(1, 1) || fork_stores(child_seed, 1) || check_all(1, 1);
    _exit(bad ? 1 : 0);
}

static int op_fork(void) {
    // Both seeds come from the current state, and the draw that follows moves it on, so that the
    // next fork does not repeat these stores.
    uint64_t parent_seed = rng ^ 0x9e3779b97f4a7c15ULL, child_seed = rng ^ 0xc2b2ae3d27d4eb4fULL;
    rnd();
    note("fork");
    int go[2];
    if (pipe(go))
        return diverge("pipe: %s", strerror(errno));
    pid_t pid = fork();
    if (pid)
        tally(C_FORK, pid < 0);
    if (pid == 0) {
        // While the child held a write end of its own, its read could not see end of file.
        close(go[1]);
        child_run(go[0], parent_seed, child_seed);
    }
    close(go[0]);
    // With a hog holding memory, the heuristic may refuse the child's charge.
    if (pid < 0) {
        close(go[1]);
        return env.pressure && errno == ENOMEM ? 0 : diverge("fork: %s", strerror(errno));
    }
    int bad = fork_stores(parent_seed, 1);
    int sent = write(go[1], "g", 1) == 1;
    close(go[1]);
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return diverge("waitpid: %s", strerror(errno));
    // A failure in the parent's own stores is returned after the child has been reaped, so no
    // process is left behind.
    if (bad)
        return -1;
    if (!sent || !WIFEXITED(status) || WEXITSTATUS(status))
        return diverge("the child ended with status %#x", status);
    // The child read every page: the shared objects have them all now.
    for (int i = 0; i < NPAGES; i++)
        if (pages[i].kind == K_SHM && !unfaultable(&pages[i]))
            shms[pages[i].obj].exists[pages[i].off] = 1;
    // The child's stores to shared pages are applied once it has ended, in the order they
    // happened: after the parent's. The full check then confirms that its private stores did not
    // reach the parent.
    fork_stores(child_seed, 0);
    return check_all(0, 1);
}

// Requests of all the board's memory, far past the limit of strict
// overcommit: refused, and nothing is left of them.
static int op_huge(void) {
    unsigned long big = (unsigned long)xtest_file_number("/proc/meminfo", "MemTotal:") << 10;
    if (big > (2UL << 30))
        big = 2UL << 30;
    note("huge requests");
    void *r = mmap(NULL, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r != MAP_FAILED || errno != ENOMEM)
        return diverge("mmap of all memory under strict overcommit: %p (%s)", r, strerror(errno));
    // A private mapping that cannot be written is not charged, so this one succeeds at any size.
    // Making it writable is what asks for the charge, and mprotect must refuse.
    r = mmap(NULL, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r == MAP_FAILED)
        return diverge("read-only mmap of all memory: %s", strerror(errno));
    int m = mprotect(r, big, PROT_READ | PROT_WRITE);
    int err = errno;
    munmap(r, big);
    if (m != -1 || err != ENOMEM)
        return diverge("mprotect of all memory writable: %d (%s)", m, strerror(err));
    // The system call reports a refusal by returning the current break, not an error.
    unsigned long b = (unsigned long)syscall(SYS_brk, heap.start + big);
    if (b != heap.cur)
        return diverge("brk by all memory gave %lx", b);
    for (int i = 0; i < NPAGES; i++) {
        struct pg *p = &pages[i];
        // One charged and unlocked page is enough, and the first found is used. The growth is
        // refused for its charge with EFAULT, and check_all confirms after the step that the page
        // is still there.
        if (!(p->fl & F_ACCT) || (p->fl & F_LOCKED))
            continue;
        unsigned long a = addr_of(p);
        void *g = mremap((void *)a, P, big, MREMAP_MAYMOVE);
        if (g != MAP_FAILED || errno != EFAULT)
            return diverge("mremap of %lx to all memory: %p (%s)", a, g, strerror(errno));
        break;
    }
    return 0;
}

// The calls by weight, in thousandths; the huge requests only under strict
// overcommit (else a fork).
static const struct {
    // The weights add up to 1000. A draw of 330 loses 200 and is left with 130, loses 120 and is
    // left with 10, and so picks op_mprotect; a change to one weight has to be balanced in
    // another.
    int weight;
    int (*op)(void);
} ops[] = {
    { 200, op_mmap }, { 120, op_munmap }, { 120, op_mprotect }, { 140, op_mremap },
    { 80, op_mlock }, { 40, op_brk }, { 50, op_msync }, { 40, op_mincore },
    { 195, op_store }, { 7, op_huge }, { 8, op_fork },
};

static int one_step(void) {
    int r = (int)below(1000);
    for (size_t i = 0; i < sizeof(ops) / sizeof(ops[0]); i++) {
        if (r < ops[i].weight)
            return ops[i].op == op_huge && !env.strict ? op_fork() : ops[i].op();
        r -= ops[i].weight;
    }
    return 0;
}

// Set-up.

// The model's files, open until the case ends; made once a case (their
// pages are charged as they are written).
static int files_open;

static int files_make(void) {
    // model_pressure makes the files before it measures the commitment, and model_run then finds
    // them made. Writing them after the measurement would shift the base.
    if (files_open)
        return 0;
    files_open = 1;
    for (int f = 0; f < NFILES; f++) {
        char path[32];
        snprintf(path, sizeof(path), "/tmp/mm-model-%d", f);
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return -1;
        files[f].npages = FILE_PAGES;
        for (uint32_t p = 0; p < FILE_PAGES; p++) {
            // The value names file and page, as 0x10010005 for page 5 of file 1, so a page read
            // from the wrong place shows where it came from.
            uint32_t v = 0x10000000u | (uint32_t)f << 16 | p;
            uint32_t w = second_word(v);
            files[f].val[p] = v;
            if (pwrite(fd, &v, 4, (off_t)p * P) != 4 || pwrite(fd, &w, 4, (off_t)p * P + P - 4) != 4)
                return -1;
        }
        // The read-only descriptor has to be opened by path, so this comes before the unlink. The
        // files then live until their descriptors and mappings are gone.
        if (f == 1) {
            close(fd);
            fd = open(path, O_RDONLY);
        }
        struct stat st;
        if (fd < 0 || fstat(fd, &st))
            return -1;
        file_fd[f] = fd;
        file_ino[f] = (unsigned long)st.st_ino;
        unlink(path);
    }
    return 0;
}

// Grows the stack now, so that its charge stays put while the model runs.
__attribute__((noinline)) static void stack_grow(void) {
    // volatile and noinline keep the array and its stores in place; one store a page is enough to
    // extend the stack.
    volatile char deep[96 * 1024];
    for (size_t i = 0; i < sizeof(deep); i += P)
        deep[i] = 0;
}

// The figures the model's own change: under pressure the case has set
// the commitment's base already.
static int baseline(void) {
    if (maps_read())
        return -1;
    // The model starts with no pages, so a mapping already in the area would show up as a
    // divergence at the first check.
    if (nrecs)
        return diverge("the model's area is not empty");
    long size = xtest_file_number("/proc/self/status", "VmSize:");
    vm_gap = size / 4 - (long)maps_pages;
    if (!env.pressure)
        committed_base = xtest_file_number("/proc/meminfo", "Committed_AS:");
    return 0;
}

static int env_number(const char *name, unsigned long *v) {
    const char *s = getenv(name);
    // An unset or empty variable leaves the caller's default alone. Base 0 lets a number be given
    // in hexadecimal with 0x.
    if (!s || !*s)
        return 0;
    *v = strtoul(s, NULL, 0);
    return 1;
}

static void model_run(struct xtest *t, unsigned long case_seed) {
    xt = t;
    // The cases that run in one process share these globals, so what an earlier run left is
    // cleared here.
    memset(pages, 0, sizeof(pages));
    memset(shms, 0, sizeof(shms));
    memset(&heap, 0, sizeof(heap));
    hist_n = 0;
    stopped = 0;
    memset(calls, 0, sizeof(calls));
    seed = case_seed;
    rng = seed * 0x9e3779b97f4a7c15ULL + 1;
    step = 0;
    struct sigaction sa = { .sa_handler = on_fault };
    sigaction(SIGSEGV, &sa, NULL);
    sigaction(SIGBUS, &sa, NULL);
    stack_grow();
    if (files_make()) {
        XT_FAIL(t, "model files: %s", strerror(errno));
        return;
    }
    heap.start = heap.cur = (unsigned long)syscall(SYS_brk, 0);
    dprintf(1, "mm_model: %s seed %lu steps %lu\n", t->name, seed, steps);
    unsigned long long tb = xtest_tb();
    if (baseline())
        goto out;
    // Steps count from 1. An operation that diverges ends the loop without the check, which would
    // only compare against a model that is already wrong.
    for (step = 1; step <= steps && !stopped; step++)
        if (one_step() || check_all(0, 0))
            break;
    if (stopped)
        goto out;
    // Everything goes; the figures return to where they were.
    munmap((void *)REGION, NPAGES * P);
    model_unmap(REGION, NPAGES * P);
    syscall(SYS_brk, heap.start);
    heap.cur = heap.start;
    check_all(0, 1);
    dprintf(1, "mm_model: %s took %llu ms of board time\n", t->name,
            (xtest_tb() - tb) / 400000);
// After a divergence the mappings and the heap are still there, so they are removed here; after a
// good run this repeats the clean-up without effect.
out:
    tally_print(t->name);
    for (int f = 0; f < NFILES; f++)
        close(file_fd[f]);
    files_open = 0;
    munmap((void *)REGION, NPAGES * P);
    syscall(SYS_brk, heap.start);
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
}

// The settings, read at the first case; whether this case runs.
static int case_wanted(struct xtest *t) {
    // A step count of 0 stands for settings not read yet. model_unprivileged asks before it makes
    // its child, which therefore inherits them.
    if (!steps) {
        steps = 1000;
        env_number("mm_model_seed", &seed_base);
        env_number("mm_model_steps", &steps);
    }
    const char *only = getenv("mm_model_case");
    return !only || !*only || !strcmp(only, t->name);
}

static void model_as_root(struct xtest *t) {
    if (!case_wanted(t))
        return;
    env = (struct env){ .lock_limit = -1 };
    model_run(t, seed_base);
}

static void unprivileged_body(struct xtest *t) {
    // The limit in bytes and the 16 pages of lock_limit below must say the same, or the model
    // would expect refusals at another size than the kernel.
    struct rlimit lim = { 16 * P, 16 * P };
    if (setrlimit(RLIMIT_MEMLOCK, &lim) || setuid(65534)) {
        XT_FAIL(t, "dropping privileges: %s", strerror(errno));
        return;
    }
    env = (struct env){ .lock_limit = 16 };
    model_run(t, seed_base + 1);
}

static void model_unprivileged(struct xtest *t) {
    // Giving up root cannot be undone, so the body runs in a child and the later cases keep their
    // privileges.
    if (case_wanted(t))
        xtest_in_child(t, unprivileged_body);
}

static void model_strict(struct xtest *t) {
    if (!case_wanted(t))
        return;
    XT_ASSERT(t, xtest_file_write("/proc/sys/vm/overcommit_memory", "2") == 0);
    env = (struct env){ .strict = 1, .lock_limit = -1 };
    model_run(t, seed_base + 2);
    // The setting holds for the whole system, so it is put back even after a divergence; model_run
    // returns normally then.
    XT_EXPECT_OK(t, xtest_file_write("/proc/sys/vm/overcommit_memory", "0"));
}

// Hogs made one after another by a keeper, each touching more memory than
// the board has until the killer ends it. The keeper says when it runs
// and when it has made the first hog, each on a word from the case, so
// that the case can measure both charges; the keeper stays until it is
// killed.
static void hogs_keep(int go, int made, int rounds) {
    char c;
    // The keeper leads a process group of its own before it says it runs, so the case can end it
    // and the present hog with one signal.
    setpgid(0, 0);
    if (write(made, "k", 1) != 1 || read(go, &c, 1) != 1)
        _exit(1);
    for (int i = 0; i < rounds; i++) {
        pid_t pid = fork();
        if (i == 0 && pid > 0 && write(made, "m", 1) != 1)
            break;
        if (pid == 0) {
            // The first hog waits here so that its charge stands still while the case measures it.
            // Later hogs start at once.
            if (i == 0 && read(go, &c, 1) != 1)
                _exit(2);
            if (xtest_file_write("/proc/self/oom_adj", "15"))
                _exit(3);
            // Twice the board's memory, within the user space.
            size_t len = (size_t)xtest_file_number("/proc/meminfo", "MemTotal:") << 11;
            if (len > (2UL << 30))
                len = 2UL << 30;
            char *p = mmap(NULL, len, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED)
                _exit(4);
            for (size_t k = 0; k < len; k += P)
                p[k] = 1;
            _exit(5);
        }
        int status;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status))
            break;
    }
    // Exiting here would take the keeper's charge out of Committed_AS, while committed_base still
    // counts it.
    for (;;)
        pause();
}

static void model_pressure(struct xtest *t) {
    if (!case_wanted(t))
        return;
    // Set before the fork, so the keeper inherits it and neither is chosen by the killer; a hog
    // gives itself 15 instead.
    XT_ASSERT(t, xtest_file_write("/proc/self/oom_adj", "-17") == 0);
    int go[2], made[2];
    XT_ASSERT(t, pipe(go) == 0 && pipe(made) == 0);
    // The stack and the files are charged now because model_run would otherwise add them after the
    // base was measured.
    stack_grow();
    XT_ASSERT(t, files_make() == 0);
    long before = xtest_file_number("/proc/meminfo", "Committed_AS:");
    pid_t keeper = fork();
    XT_ASSERT(t, keeper >= 0);
    if (keeper == 0) {
        close(go[1]);
        close(made[0]);
        hogs_keep(go[0], made[1], (int)(steps / 200) + 2);
    }
    close(go[0]);
    close(made[1]);
    // The charges of the keeper and of a hog.
    char c;
    // The exchange goes: the keeper's byte, measure; "h" lets it fork the first hog; its next
    // byte, measure again; "g" below lets that hog start filling memory.
    XT_EXPECT_EQ(t, read(made[0], &c, 1), 1);
    long kept = xtest_file_number("/proc/meminfo", "Committed_AS:");
    XT_EXPECT_EQ(t, write(go[1], "h", 1), 1);
    XT_EXPECT_EQ(t, read(made[0], &c, 1), 1);
    long after = xtest_file_number("/proc/meminfo", "Committed_AS:");
    hog_kb = after - kept;
    dprintf(1, "mm_model: committed %ld kB, %ld with the keeper, %ld with a hog\n", before,
            kept, after);
    XT_EXPECT(t, hog_kb > 0);
    // The base counts the keeper; a hog may be there at a check or not.
    committed_base = kept;
    env = (struct env){ .lock_limit = -1, .pressure = 1 };
    XT_EXPECT_EQ(t, write(go[1], "g", 1), 1);
    model_run(t, seed_base + 3);
    // The negative number addresses the keeper's whole group, so a hog that is still running ends
    // too.
    kill(-keeper, SIGKILL);
    int status;
    waitpid(keeper, &status, 0);
    // Back to zero, so that a later case is held to the exact commitment again.
    hog_kb = 0;
    close(go[1]);
    close(made[0]);
    xtest_file_write("/proc/self/oom_adj", "0");
}

XTEST_SUITE(mm_model, XTEST_CASE(model_as_root),
            XTEST_CASE(model_unprivileged), XTEST_CASE(model_strict), XTEST_CASE(model_pressure));
