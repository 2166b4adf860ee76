// ISO 9660 benchmarks, in instructions under -icount, on an xorriso image
// of the initial RAM file system bound to loop3: a 16 MiB plain file and
// a 16 MiB zisofs file (32 KiB blocks) read from a fresh mount in 64 KiB
// calls, per 4 KiB page; and each of 1000 names of one directory looked
// up once from a fresh mount, per lookup.
//
// Floor 851 for a 4 KiB page of the plain file: the loop device's plain copy
// of the backing page into the page (132: the page copy the tmpfs write floor
// prices without its 128 line zeroings and the registers made for their
// offsets, a plain copy needing no destination line zeroed, its length split
// and tested 4, as the ext3 benchmark prices a plain copy, the sixteen
// registers a directly called copy saves pricing nothing) and that
// page found in the backing file's page cache, one a page as a backing page
// holds a page's worth of bytes (60: the tree lookup with the speculative
// reference and its release 45 and the checks these take 12, as the 4 KB cached
// read's floor prices them, the up-to-date test 3), the copy
// to the user's buffer (289) and its two 2 KiB blocks mapped (20: per block
// the device block computed from the section's start 5 and the buffer mapped
// 5); the page from the allocator, put in the mapping's tree and on the LRU
// (100: the allocation's items of the page allocator's floor for an order-0
// pair 70, called directly, so the pair's calls and frames take nothing,
// the page going back only
// when the file's pages go, after the read; the batched insertion of the
// read-ahead window's 32 pages, 30 a page: its mapping and index stored 2, the
// slot stored and counted 10, the page locked in its flags word while still
// private 3, the LRU link 13 (the page's zone compared with the one whose
// lock is held 4, the LRU bit set under the lock 3, the link at the list's
// head 6), and a 32nd of what the batch does once, the tree
// lock taken and released with interrupts off and its checks 41, the tree's
// two levels walked 10 and the zone's and global file-page counts raised 6, 2;
// the allocation's reference passes to the cache); the read-ahead's probe of
// the tree for the page, found absent (2: the window's 32 slots reached by one
// walk of the tree's levels, a 32nd of 10, 0; the empty slot tested 2); the
// page put on the read-ahead's pool list, which the file system's readpages
// is handed, and taken off it there (12: the link at the pool's head, the
// head's first loaded, the page's two links, the first's back link and the
// head's first stored, the link's address made 6; the unlink, the page's two
// links loaded and its neighbours' stored 4; the read-ahead mark's index
// compared 2); the page added to the read-ahead's bio (15: its vector slot filled, the size
// counted and bounded) and its share of the loop device's work for the bios
// of two read-ahead windows (3104 / 64 = 48: the loop's queue takes 255
// sectors a bio, so a window's 256 go in two bios, 31 pages and 1, and the
// loop device has no request nor scheduler: each bio, 344, is submitted as
// block_bench's floor prices it 86; made a request of the worker 98, the
// queue's data loaded 1, the direction from the write and read-ahead bits 3,
// the device lock taken and let go with interrupts off, a checked spin-lock
// pair with the held count as the scheduler floor prices it, 41, the state
// and the write test 4, the bio appended at the list's tail 5, the worker's
// wait queue walked under its lock pair 41 with its first link tested 3;
// taken by the worker 53, the device lock pair 41, the head unlinked, the
// tail cleared when it was the last and the bio's link cleared 6, the
// transfer and the 64-bit offset copied 6; the worker loop's stop and list
// tests 6; dispatched 12, the switch-request and transfer tests 4, the
// position from the sector and the offset in 64 bits 5, the direction 3;
// read from the backing file's cache 36, the cookie set 6, the file loaded
// 1, its splice operation, mode and lock list tested 10, its size read and
// compared with the position and the length bounded in 64 bits 8, the page
// index and offset 3, the copy transfer compared 2, the bytes done compared
// 2, the read-ahead's previous position stored 4; the backing file's access
// time by its rules' tests 37, as the pipe floor prices a read's; ended by
// bio_endio 10, block_bench's 15 without its submitter's counting callback;
// the yield test 6. The read-ahead sends a window when the reader reaches
// the first page of the one before, so the worker finds two windows' bios
// at most when it runs: a hand-over each way for two windows, 1728, the
// worker woken 306, its entry's wake function 15 and the scheduler floor's
// wake-up half 294 without the save and restore of the interrupt state, which
// the device lock made, 291; the reader's wait for the page the
// worker has not read 81, its entry queued and unqueued under the page
// queue's lock 54, as the pipe floor prices a sleep's, the page lock's
// test-and-set after the wake 6 and its release with the waiter test 21;
// the loop queue's unplug at that wait and at the other window's mark
// found up to date, 2 x 49 = 98, the queue lock pair 41, the plugged flag
// cleared 4 and the backing mapping's hook tested 4; the switch to the
// worker, the scheduler floor's schedule half 416; the reader woken by the
// page's unlock 354, the page queue walked under
// its lock pair with its one entry 56, the key's word and bit compared 4, the
// wake-up half 294; the worker's sleep 473, its entry 54, the list tested
// again 3 and the switch back 416); the two bios of each window obtained from
// the bio set and given
// back at their ends (199 / 32 = 6: the 31-page one 119, its record and its
// array for up to 64 vectors each from its slab at the kmalloc pair's floor 39,
// the bio set's pools calling their slabs through their hooks 10, the
// fields a new bio starts with 17, its reference dropped 6, its release called
// through its slot 5 and the vector pool's index tested 3; the 1-page one 80,
// its vector inline, without the array's 39); the copy's steps for the page's
// segment and its backing page (17: the two pages' addresses 6, the copy
// called directly, the segment's end with its flush test 3 and the step
// to the next 2, the run's loop step 3; the completion's walk to the page's
// vector, the page loaded and the loop's step 3); each page's second copy,
// as the file's extent starts 2 KiB into the image, so that a page's bytes
// lie in two backing pages (12: its length split and frame, as the plain
// copy prices them, the copy called directly); the page marked up to date and
// unlocked at the bio's end (25: the bit set 4, the unlock with its waiter
// test 21); the read loop's steps for the page, as the 4 KB cached read's
// floor prices them (96: the tree lookup with the speculative reference and its
// release 45 and the checks these take 12, the yield test 6,
// the size and up-to-date checks 12, the access marking 10, the atomic mapping
// 11); and the read call's share of its 16 pages (278 / 16 = 17: the null
// system call's floor 64 and the 1-byte read's floor without its copy and its
// page steps, 325 - 15 - 96 = 214).
//
// The compressed file's floor is zlib's own inflate of its blocks, with the
// calls the reader makes, run alone on the board by the in-kernel suite
// "isofs_zlib_alone" after the read (its line "isofs_zlib_alone: N" in the
// log; zlib is called, not rewritten), plus the copies:
//
// Floor 337 for a 4 KiB page of the compressed file beyond zlib's own
// inflate: the page's compressed bytes (under 1 KiB of this text, a
// quarter page) copied by the loop device (33: a quarter of the plain copy
// of 132) and their backing page found in its page cache (15: a quarter of the
// lookup of 60 above); the copy to the user's buffer (289).
//
// Floor 25236 for a lookup among 1000 names: the names are looked up in
// the directory's order, so a lookup passes on average 500 records, each a
// Rock Ridge record whose name is an NM entry after PX and TF (500 x 45 =
// 22500: the record's length loaded and its end tested against the block
// 4, the length compared with the least record that holds the name's
// length byte and a usual area 2, the ISO name's length loaded and
// compared with 1 for the "." and ".." records 3, the System Use area's
// start and the area left computed 3 and the area left compared with PX's
// least of 36 2; PX and TF each reached, its signature's two bytes loaded
// and tested 3, its length loaded 1 and the area left after it computed
// and compared with the least of the entries after it, 9 after PX and 6
// after TF, 3, as a length under 3 puts the next signature on a byte that
// fails its test (2 x 7 = 14); the NM entry reached and its signature
// tested 3, its length loaded 1, the area left after it computed and
// bounded by 2 bytes of padding in one unsigned compare 3 and its flags
// loaded and tested 3, as a continued or flagged NM leaves another name;
// the NM text's length compared with the name's 2; the text's first four
// bytes loaded and compared with the name's as a word 3; the record's end
// kept as the position and the step made 2); the records of the name's
// own ten before it, 4.5 on average, agree in their first four bytes and
// have the fifth compared (9 x 4 / 2 = 18: the two bytes loaded, compared
// and branched on); the
// directory's 59 blocks of 2 KiB hold 17 records each, so half of them
// are passed (30 x 46 = 1380: the device block computed from the extent 5,
// the buffer found and released at the buffer cache's hit floor 41); and
// the path's stat (907: the floor of a cached three-component stat64,
// 707; the system call's entry and exit, which that floor, called in the
// kernel, does not take, 64; and the new name's dentry and inode, which
// each first lookup makes and that floor's cached path does not: the
// dentry from its slab cache, its fields filled and hashed into its bucket,
// 40: the allocation alone 14, of the kmalloc pair's floor the slot popped
// with interrupts disabled and restored 8, the zero-fill test 2, the
// zero-fill called directly, the fields 20, the hash link 10; the inode
// from its slab cache and hashed by its
// location 24 (the allocation 14, the hash 10), filled from the record 12, and
// its modification, access and change times converted from the record's
// 7-byte form, 3 x 20 = 60: the day count from year, month and day 12, the
// seconds with hours, minutes, seconds and the zone's offset 8); and what
// this path takes beyond that floor's, left out before: a fourth
// component, /mnt/cdrom/names and the name (144, as that floor prices an
// inner one); the crossing of the mount at /mnt/cdrom (96, as the JFFS2
// benchmark prices a crossing); 14 name bytes more than four one-byte
// components, each loaded, tested and hashed at the scan (14 x 7 = 98), and
// compared beyond each name's first byte at the confirmations of mnt, cdrom
// and names (10 x 4 = 40); four 32-bit words more in the name copy, each
// loaded, stored, tested for a zero byte and stepped (4 x 12 = 48); the
// name's lock-free lookup misses, so of that floor's 87 it takes only the
// hash operation's test and the bucket with its empty chain, not the
// candidate's compare, the d_lock pair, the confirmation, the reference
// and the revalidate test (-67: 6, 38, 16, 4, 3); the slow path a miss
// takes: the directory's i_mutex pair around the second lookup and the
// directory's lookup operation (46, the mutex pair with its debugging as
// the pipe's benchmark itemises it), the second lookup by d_lookup, missing
// again (23: the rename sequence loaded and tested for a writer 3, the
// bucket by the table's rule with its chain's head found empty 17, as the
// namei benchmark prices it, without the parent's hash operation, which
// the walk's lookup applied, the sequence loaded again and compared 3), and the
// dead-directory flag tested (3).
#include <block/loop_util.h>

#include <sys/mount.h>

#define IMG "/xtest/fs/isofs/bench.iso"
#define MNT "/mnt/cdrom"
#define CHUNK (64 * 1024)

// Page-aligned, as the copies the floors price have both ends aligned.
static char chunk[CHUNK] __attribute__((aligned(4096)));
static const char *dev;

static int bench_mount(void) {
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    if (!dev)
        dev = loop_node(3);
    if (!dev || loop_bind(dev, IMG, 1, 0))
        return -1;
    return mount(dev, MNT, "iso9660", MS_RDONLY, NULL);
}

static void bench_umount(struct xtest *t) {
    XT_EXPECT_OK(t, umount(MNT));
    XT_EXPECT_OK(t, loop_unbind(dev));
}

// Reads the file in chunks; the pages read, and whether each chunk began
// with the byte expected.
static long read_pages(struct xtest *t, const char *path, unsigned long long *ticks,
                       int (*check)(long n, const char *buf)) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        XT_FAIL(t, "open %s: %s", path, strerror(errno));
        return 0;
    }
    long chunks = 0, good = 0;
    ssize_t n;
    unsigned long long t0 = xtest_tb();
    while ((n = read(fd, chunk, CHUNK)) == CHUNK)
        good += check(chunks++, chunk);
    *ticks = xtest_tb() - t0;
    close(fd);
    XT_EXPECT_EQ(t, (int)n, 0);
    XT_EXPECT_EQ(t, good, chunks);
    return chunks * (CHUNK / 4096);
}

// Page p of the plain file holds the byte p; line i of the text file is
// "entry %08d of the board log\n" (32 bytes).
static int plain_ok(long n, const char *buf) {
    return buf[0] == (char)(16 * n) && buf[4097] == (char)(16 * n + 1);
}
static int text_ok(long n, const char *buf) {
    char line[40];
    snprintf(line, sizeof(line), "entry %08ld of the board log\n", n * (CHUNK / 32));
    return !memcmp(buf, line, 32);
}

static void iso_bench_reads(struct xtest *t) {
    unsigned long long ticks;
    XT_ASSERT(t, bench_mount() == 0);
    long pages = read_pages(t, MNT "/plain.bin", &ticks, plain_ok);
    XT_EXPECT_EQ(t, pages, 4096L);
    xtest_bench("ISO 9660 sequential read of a 16 MiB file, a 4 KiB page", ticks, pages, 851);
    bench_umount(t);
    XT_ASSERT(t, bench_mount() == 0);
    pages = read_pages(t, MNT "/z/log.txt", &ticks, text_ok);
    XT_EXPECT_EQ(t, pages, 4096L);
    // zlib alone on the blocks just read, which the buffer cache holds.
    unsigned long zlib = 0;
    const char *said = xtest_kernel_said("isofs_zlib_alone", "isofs_zlib_alone: ");
    XT_EXPECT(t, said && sscanf(said, "%lu", &zlib) == 1);
    printf("iso bench: zlib alone %lu a 4 KiB page\n", zlib);
    if (zlib)
        xtest_bench("ISO 9660 sequential read of a 16 MiB zisofs file, a 4 KiB page", ticks, pages,
                    zlib + 337);
    bench_umount(t);
}

static void iso_bench_lookup(struct xtest *t) {
    static char paths[1000][32];
    for (int i = 0; i < 1000; i++)
        snprintf(paths[i], sizeof(paths[i]), MNT "/names/n%04d", i);
    XT_ASSERT(t, bench_mount() == 0);
    struct stat st;
    XT_ASSERT(t, stat(MNT "/names", &st) == 0);
    int ok = 1;
    unsigned long long t0 = xtest_tb();
    for (int i = 0; i < 1000 && ok; i++)
        ok = stat(paths[i], &st) == 0;
    unsigned long long ticks = xtest_tb() - t0;
    XT_EXPECT(t, ok);
    bench_umount(t);
    xtest_bench("ISO 9660 lookup of a name among 1000", ticks, 1000, 25236);
}

XTEST_SUITE(isofs_bench, XTEST_CASE(iso_bench_reads), XTEST_CASE(iso_bench_lookup));
