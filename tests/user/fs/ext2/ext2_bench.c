// ext2 benchmarks, in instructions under -icount, on an empty volume of
// 4 KiB blocks (bench4k.img, made by mke2fs) on the region disk 240:0: a
// 16 MiB file written (with its fsync) and read back from the disk in
// 64 KiB calls, per 4 KiB block; and 10,000 empty files created and
// unlinked in one directory, per file.
//
// Floor 1525 for a 4 KiB block written: the copy from the user's buffer into
// the page (289, the page copy the tmpfs write floor prices), the region
// disk's copy of the page onto the disk (132: a plain copy, which needs no
// destination line zeroed, so the page copy's 128 line zeroings and the 7
// registers made for their offsets go: 64 load-multiple and 64 store-multiple
// pairs 128, whose displacements reach the whole page from the two bases, so
// no cursor step or loop branch, the length split into whole 64-byte blocks
// and tested 4, the shift, the mask, the compare and the branch; the copy is
// called directly, so the sixteen registers it saves and restores price
// nothing, where they were priced with the split, 12, before); the page from
// the allocator (70: the
// allocation's items of the page allocator's floor for an order-0 pair,
// called directly, so the pair's calls and frames take nothing; the page
// goes back only when the file's
// pages go, after the fsync) and its share of the per-CPU list's refill,
// which the pair's floor never makes, its page going back each round, where
// the write takes a page a block and gives none back, so the list runs empty
// once every batch, 15 pages for the zone of this 256 MiB board, and is
// refilled from the buddy lists under the zone lock (178 / 15 = 11: the zone
// lock's checked pair with its held count, interrupts being off for the list
// already, 38, the zone's and global free counts lowered 6, the list's count
// raised 3 and its two ends closed 2; each page's private word, its two links
// and its record's address made, unrolled by two so the one before stays in a
// register, and the loop's branch, 15 x 5 = 75; the blocks, smallest first:
// 15 pages are no power of two, so either four whole blocks of orders 0 to 3
// or a block taken in part, whose rest goes back in aligned blocks as a
// page-by-page take leaves it, and the least is one block of order 4 for all
// 15, 54: the lists of orders 0 to 4 tested 4 each 20, the block unlinked 4,
// its buddy flag cleared 3, its order's free count lowered 3, the pages taken
// made from its order and the pages wanted 5, and its rest, one page, its
// order and place made from the block's size less the pages taken 7, linked
// at its list's head 5, marked free with its order 4 and counted 3; left out
// before), put in the mapping's tree and on the LRU (121:
// the cache's reference taken by an atomic update 5, the page's mapping and
// index stored 2, the tree lock taken and released with interrupts off and its
// checks 41, the checked spin-lock pair with the held count and the interrupt
// state as the scheduler floor prices it, the tree's two levels walked 10,
// the slot stored and counted 10, the zone's and global file-page counts
// raised 6; the LRU 47: the page queued on the processor's batch of additions
// to the inactive file list, its reference taken by an atomic update 5, its
// slot stored and the count raised and compared with the batch's 8, 5; at the
// batch's drain, the page's zone compared with the last one's 3, its active,
// unevictable and LRU bits tested 3, the LRU bit set atomically 5, the list's
// recent-scan count raised 3, the page linked at the list's head 5, the
// zone's and global counts of the list raised 6, the batch's reference
// dropped with its zero test 7, and an eighth of the zone's LRU lock taken
// and released with interrupts off, 41 / 8 = 5); the page's buffer head from
// its slab cache, set up and attached (96: the allocation's items of the slab pair 10,
// taken in line, with no call of the allocator, its fields 13, the twelve words
// of the record stored and the block's address made; the head goes back with the
// page, so each head is a slot the cache makes as it grows, and each slot of a
// new slab is built once (12: the constructor's call through the cache's
// pointer and its return 3, the record's association link made empty, its
// address made and stored twice 3, the only field the head's set-up above
// does not store, so none is zeroed (the record's twelve words zeroed were
// priced 13 before); the slot's free pointer, the next slot's address made and stored
// and the bound compared 4; its share of the new slab of 56 slots of 72 bytes,
// 114 / 56 = 2: the order-0 page at the page allocator's floor 70, the slab's
// set-up 22, the zone's count and the cache's slab and slot counts raised
// atomically 15, the cache pointer, slab bit, free-list head and use count 7,
// and the hand-over of its free list to the processor's slot 22, the slab
// locked and frozen 8, made the slot's 1, its list moved and counted 8,
// unlocked 4, the allocation's miss tested 1); the count of live heads raised
// and the rate counter's old value compared with 4096 and raised (8: a load,
// an add and a store 3, a load, a compare and its branch, an add and a store
// 5); attached under the mapping's private lock (53: the checked spin-lock
// pair with the held count, as the scheduler floor prices it without the
// interrupt state 38, the page's dirty and up-to-date bits loaded and tested
// 3, the ring closed 1, the page reference taken by an atomic update 5, the
// private flag set atomically 5 and the head stored in the private word 1));
// the write loop's steps for the page, as the 4 KB write over a cached page
// prices them (118: the tree looked up and found without the page 12, the new
// page locked as it is put in 2, the fault-in of the user buffer 10, the
// atomic mapping 11, the access marking 10, the yield test 6, generic_write_end's
// checks, dirty bit and unlock 45, the
// lump the cached write took before its simple form was itemised, the page's queue its waiter test finds first 12, the dirty-page rate check
// 10); the page
// dirtied for the first time at write end, which the cached page's write finds
// dirty already, as the swap-out's floor prices the marking, with the
// accounting of a device that counts its dirty pages, which the swap cache's does not (106: the mapping 3, the tree lock taken and released with
// interrupts off and its checks 41, the dirty tag set up the tree 26: the
// height and the root loaded 2, at the level above the leaf the slot's offset
// from the index 2, the tag word's address 2, the bit made 2, the word loaded,
// or-ed and stored 3 and the child loaded 2, at the leaf the same less the
// child's load 9, the root's tag bit 4, the
// accounting capability tested 3, the zone's and global dirty counts raised 6,
// the device's reclaimable statistic raised with interrupts off 8: the machine
// state saved, interrupts off and back 3, the 64-bit count loaded, raised with
// its carry and stored 5; the task's dirtying counted in its floating
// proportion with interrupts off 19: interrupts off and back 3, the current of
// the proportion's two global records found 3, the task's period compared with
// the one made from the global count and the shift 7, the task's and the
// global counts raised 6); the write call's share of its 16 pages (383 / 16 =
// 23: the null system call's floor 64 and the 4 KB write's floor without its
// copy and its page steps, 768 - 289 - 160 = 319); the page written back at
// the fsync by the multi-page write-back, which puts the file's runs of
// contiguous blocks, 12, 1024, 1024, 1024 and 1012 as the indirect blocks part
// them, in bios of at most 31 pages, the most the disk's limit of 255 sectors
// a request takes: the page added to its bio with the other pages of its
// look-up batch in one pass, the bio's limits bounding the pages it takes
// once a bio rather than tested for each page
// (14: the room left in the bio tested and counted down as the page is taken
// 2, at the batch's end the page loaded from the batch and its vector's
// page, length and offset stored with the place stepped 6, its contiguity
// with the last page tested for the segment count 4, the pass's loop bound 2,
// and the work its pages share, the room made once a bio from the bio's
// capacity, the queue's sector limit and its two segment limits, 12, and
// the vector, segment and size counts raised by the batch's pages once a
// batch of 32, 9, (12 x 136 + 9 x 128) / 4096 = 0; 1 at 8 pages a batch
// before), its share of the 136 bios
// (936 x 136 / 4096 = 31: block_bench's floor for a bio from its submission to
// its end that merges
// with nothing), what each of those requests does beyond block_bench's, whose
// disk runs noop and feeds no entropy: cfq's work and its completion mixed
// into the entropy pool (136 x 1147 / 4096 = 38: cfq's work beyond noop's 650
// and the disk's timing sample 497, as the read's floor below prices them),
// the driver's step
// to its segment (6: the segment's page, offset and length loaded 3, the
// page's address made 2, the disk's offset advanced 1), the end's step to it
// (4: the vector's page loaded, the cursor stepped and compared with the last
// 4) and the buffer's state (10); its page taken through the same write-back
// states as the swap-out's floor prices them: locked by reservation and tested
// (6) and unlocked with its waiter test (21); cleaned for the write (20: the
// locked assertion 2, the page's map count tested, no page table mapping it to
// clean 3, the dirty bit tested and cleared atomically 5, the mapping and its
// accounting capability tested 6, the page's zone found from the flags the
// clear returned and compared with the run's 3 and the page counted in the
// run 1; once a run of one zone's pages in a batch, the zone's and global
// dirty counts lowered by the run's number 6 and the device's reclaimable
// statistic with interrupts off 8, 14 x 128 / 4096 = 0, priced 14 a page
// before); put
// under write-back with the bio's other pages before the bio goes (33: the
// page's mapping compared with the run's 2, the bit tested and set atomically
// 5, the tree lock taken once for the bio's pages (41 x 136 / 4096 = 1), the
// write-back tag set in its leaf 9: the page's index compared with the leaf's
// 2, the word's address and the bit made 4, the word loaded, or-ed and stored
// 3; the tag set up the tree to the root once a bio and once more at each of
// the file's 63 leaf ends inside one (199 x 26 / 4096 = 1), the page clean,
// its dirty bit and the root's dirty tag tested 4 and the dirty tag cleared in
// the same leaf, its bit cleared and its words tested 8; the capability tested
// and the device's write-back statistic raised once a bio by its pages' number
// (8 x 136 / 4096 = 0); the zone's and global write-back counts raised once a
// bio by its pages' number (6 x 136 / 4096 = 0) with each page's zone found
// and compared with the run's 3); and taken out of it as the write ends, a bio's pages together (47:
// the mapping found 6 and compared with the run's 2, the bit tested and cleared
// 5 with the assertion that it was set 2, the tree lock taken once for the
// bio's pages of one mapping (41 x 136 / 4096 = 1), the write-back tag cleared
// in its leaf, which holds the other pages under write-back, 11: the walk of
// two levels once a bio and once more at each of the file's 63 leaf ends inside
// one (199 x 20 / 4096 = 1), the page's index compared with the leaf's 2, the
// leaf's bit cleared and its words tested 8; the page counted in its
// mapping's run 1; once a run of one mapping's pages, the capability tested,
// the device's write-back statistic lowered by the run's number and its
// completions counted in its floating proportion by that number at once, the
// run's room in the proportion's period compared with it (35 x 136 / 4096 =
// 1); the zone's and global write-back
// counts lowered once a bio by its pages' number (6 x 136 / 4096 = 0) with each
// page's zone found and compared with the run's 3, the page's queue found 12
// and its waiters tested 3). The page is found for the write-back by its dirty
// tag, at most 32 pages to a batch, as many as may wait for their bio, as the
// write-back loop gathers them (20: the tag bit tested 2, the slot loaded and
// the page stored in the batch 3, the page's reference taken speculatively
// with the slot's re-check 8 and dropped after the write with its zero test 7,
// a share of the tree's two levels walked once a batch, 10 / 32 = 0; 1 at 8
// pages a batch before). The new block's
// cached copy is looked for on the device, as a block just allocated for data
// must be, and not found (20: the device page's index from the block 4, the
// tree's two levels walked 10, the empty slot tested 2, the answer 4). Write
// begin maps the page's one buffer, and the block map is asked for as many
// blocks as that buffer holds: one. So every block takes an allocation request
// of its own; 3060 of the file's 4096 blocks lie under the double-indirect
// slot, the case priced. The map need not be walked from the inode for each:
// the indirect block whose slots the last allocation took is kept with the
// first file block of its slots, and a sequential write's next block has its
// slot there until that block is full: the truncate mutex taken and released
// (46: the mutex pair with its debugging as the pipe's benchmark itemises
// it); the kept block tested and the block's index in it made from its first block
// and bounded by the slots a block holds (4); the kept block's buffer,
// held by the allocation state with the block (no look-up in the buffer
// cache and no release: priced 41 before, a __getblk hit with its
// __brelse), its up-to-date bit tested (2), with no map lock, as the mutex
// holds the map still; the slot loaded and tested (2); the goal from the allocation state
// (6: the last logical block compared 3, the last physical block loaded, tested
// and stepped 3) and one block wanted, no indirect block being needed (2); the
// allocation request for one block (182: the inode's byte total raised in
// 64-bit arithmetic and the inode found dirty 10, under the inode's spin lock
// with its checks 38, the group's lock below less its count's change, the
// window taken and its goal size tested 4, the free count compared with the
// reserved count 4, the goal bounded by the volume and its group computed 8,
// the group's descriptor found 8 and its free count compared with the goal size
// 3, the block bitmap's buffer held by the allocation state as the kept
// indirect block's is, by a reference of its own, and checked to be the goal
// group's and up to date 7: the kept buffer and its block loaded 2, the
// group's bitmap block loaded from its descriptor 1, the compare and its
// branch 2, its up-to-date bit tested 2, where a look-up in the buffer cache
// with its release was priced 65 before, the goal
// tested inside the window 8 and the window's bounds made relative to the group
// 8, the goal's bit set by reservation 8 and the next one not asked for 2, the
// window's hits raised 3, the block compared with the group's bitmaps and inode
// table 12 and with the block count 3, the descriptor's free count lowered
// under the group's spin lock with its checks 41: the checked spin-lock pair
// with the held count as the scheduler floor prices it without the interrupt
// state 38, a spin lock leaving the preemption count alone on this build, the
// count changed 3; the superblock and the descriptor's and bitmap's buffers
// marked dirty, found so 10, the volume's free count lowered 3, the block
// answered 2); and the splice (45: the pointer stored in the indirect block 4,
// the allocation state's last blocks recorded 4, the indirect block's buffer
// marked dirty against the inode, found dirty and listed 10, the change time
// from the seconds clock 4: the volume's grain is a second and its records
// hold whole seconds, so the coarse wall clock's seconds word, one word a
// load reads whole with no sequence count, is the time already cut to the
// grain, its nanoseconds 0, and the splice sets the time with no compare, the
// clock loaded 2 and the time's two words stored 2, as the ext3 floor prices
// its splice's (priced 60 before, the tmpfs write's modification time, whose
// nanosecond clock is read under its sequence count, cut and compared), the
// inode found dirty 8, the buffer marked new 3, mapped 10 and its boundary
// tested 2).
//
// Floor 893 for a 4 KiB block read: the region disk's copy onto the page (132,
// the plain copy as in the write), the copy to the user's buffer (289) and the
// block mapped through the run its indirect block holds (18: the pointer
// compared with the run's next, 8, 4 a block as the mapped-run benchmark
// prices a block of a run and its step's branch and count a share of 0, and
// the block's share of the map's walk, asked once for the read-ahead window
// of 32 blocks, most of them behind the double-indirect block, 140 / 32 = 4:
// the mapped-run benchmark's walk of 89 with the second indirect block found
// in the buffer cache 41, its state tested 2 and its slot loaded and checked
// 8; priced 10 before as a loop of one slot a step; the buffer mapped, 10); the page from the
// allocator, put in the tree and on the LRU (135: 105, as in the write, the
// page going back only when the file's pages go, after the read; the batched
// insertion of the read-ahead window's 32 pages, 30 a page: its mapping and
// index stored 2, the slot stored and counted 10, the page locked in its flags
// word while still private 3, the LRU link 13 (the page's zone compared with
// the one whose lock is held 4, the LRU bit set under the lock 3, the link at
// the list's head 6), and a 32nd of what the batch
// does once, the tree lock taken and released with interrupts off and its
// checks 36, the tree's two levels walked 10 and the zone's and global
// file-page counts raised 6, 2; the allocation's reference passes to the
// cache); the read-ahead's probe of the tree for the page, found absent (2:
// the window's 32 slots reached by one walk of the tree's levels, a 32nd of
// 10, 0; the empty slot tested 2); the page put on the read-ahead's
// pool list, which the file system's readpages is handed, and taken off it
// there (12: the link at the pool's head, the head's first loaded, the
// page's two links, the first's back link and the head's first stored, the
// link's address made 6; the unlink, the page's two links loaded and its
// neighbours' stored 4; the read-ahead mark's index compared 2); the page
// added to the read-ahead's bio (15: its vector slot filled, the size
// counted and bounded) and its share of the window's two bios (2 x 936 / 32 =
// 58: block_bench's floor for a 4 KB read
// bio from its submission to its end, twice over the 32 pages of a read-ahead
// window, whose 256 sectors the disk's limit of 255 sectors a request parts in
// two); the two bios obtained from the bio set and given back at their ends
// (199 / 32 = 6: the 31-page one 119, its record and its array for up to 64
// vectors each from its slab at the kmalloc pair's floor 39, the bio set's
// pools calling their slabs through their hooks 10, the fields a new bio
// starts with 17, its reference dropped 6, its release called through its
// slot 5 and the vector pool's index tested 3; the 1-page one 80, its vector
// inline, without the array's 39); the 31-page bio's work for each vector
// beyond the one of block_bench's bio (30 x 19 / 32 = 17: the vector's page
// address and its contiguity with the last, the limits tested and the count
// raised as its segments are counted 6; the disk's walk to it 10: the
// driver's step to a segment as the ext2 write's floor prices it 6 (the
// page, offset and length loaded, the page's address made, the disk's
// position advanced), the offset added to the page's address 1 and the
// loop's step, compared with the end and branched on, 3, the copy being
// called directly with its arguments put in their registers, which prices
// nothing (the call and its arguments were priced in a walk of 12 before);
// the completion's walk, the page loaded and the loop's step 3);
// what each of those two requests does beyond block_bench's, whose disk
// runs noop and feeds no entropy, where this disk takes the default scheduler,
// cfq, and mixes each request's completion into the entropy pool (2 x 1147 /
// 32 = 71: cfq's work as iosched_bench's floor prices it, its insertion 266,
// its dispatch 230, the activation 14, the completion 167, its slots'
// calls 19 and the driver's dequeue 6, less what block_bench prices
// in noop's place, noop's dispatch 15, the one-way insertion into the dispatch
// list 19 that cfq's dispatch makes its own, the driver's dequeue 6, noop's
// list append 6 and its two slots' calls 6, its dispatch's hand-over to the
// insertion being a direct call, 650 in all; the disk's
// timing sample, 497: the state found 2, the trickle threshold tested 3, the
// sample's time base, tick and event value made and stored 15, its 12 bytes
// mixed into the input pool at the pool mix's 34 a byte as exec's floor prices
// it (408) under the pool's lock with its checks and the interrupt state 33,
// the no-credit test 3, the three deltas taken and
// stored, their magnitudes and the least of them 27, the credit of no bits
// tested 6; the sample's functions are called directly and
// keep no frame); the page marked up to date and
// unlocked at the bio's end (25: the bit set 4, the unlock with its waiter
// test 21); the read loop's steps for the page, as the 4 KB cached read's
// floor prices them (96: the tree lookup with the speculative reference and its
// release 45 and the checks these take 12, the yield test 6,
// the size and up-to-date checks 12, the access marking 10, the atomic mapping
// 11); and the read call's share of its 16 pages (278 / 16 = 17: the null
// system call's floor 64 and the 1-byte read's floor without its copy and its
// page steps, 325 - 15 - 96 = 214).
//
// Floor 141642 for an empty file created and unlinked among 10,000: names
// "f00000" take 16-byte entries, 256 to a 4 KiB page, all of one length; a
// search compares an entry's first name word with the name's, and only where
// they match, for the names of the same hundred, about one entry in 100, its
// length, the rest of its name and, on a whole match, its inode; a compare and
// its branch are two instructions. While the directory fills, a creation's
// lookup scans on average the 5000 names made before it at 10 instructions an
// entry (50000: record length loaded, tested for zero and read through the
// 0xFFFF rule 4, the name's first word loaded and compared 3, the step 1, the
// bound compared 2) and the 50 whose first word matches at 6 more (50 x 6 =
// 300: the name length loaded and compared 3, the name's last two bytes loaded
// and compared 3). The search for room scans them again at 17 (85000: the
// lookup's 10; the inode tested 3; the room, the name length loaded 1, added
// to the new entry's need and the record's fixed part 1, as record lengths are
// multiples of 4, and compared with the record length 2; the directory's end
// is part of the bound, made once a page) and its 50 first-word matches at 5
// more (50 x 5 = 250: the length, loaded for the room, compared 2, the last
// two bytes 3). The unlinks go in the order of creation, and each entry
// removed is merged into the record before it in its page, the first of a page
// keeping its record with the inode cleared; so the unlink's search, starting
// at the page of the last hit, passes about one record, the one the names
// before it on its page went into, and stops at the name (28: the record
// passed 10; the name's record length 4, first word 3 and bound 2; its length,
// last two bytes and inode compared 9), the passed record's first word
// matching the name's for about one unlink in five (1: 6 instructions a fifth
// of the time); then merges the entry into its neighbour (10) after walking to
// it from its chunk's start past that one record (8: its length loaded 1 and
// tested for zero 2, the step 1, compared with the entry 2; the entry reached,
// compared 2). Each page the searches pass has its bound made (41 x 5 = 205:
// the directory's size loaded 1, its offset past the page's start 1, the
// lesser of it and the page's size 2, a compare and an isel; the new record's
// length taken off 1). The lookup passes the directory's pages, 20 on average,
// the search for room as many and the unlink one, each found in the page cache
// (41 x 66 = 2706: the tree lookup with its speculative reference and release
// 45 and the checks these take 12, as the tmpfs read floor prices them; the
// up-to-date, error and checked bits tested 9), and the search for
// room locks each page it passes (20 x 27 = 540: taken 6, let go with the
// waiter test 21), and the unlink's entry page locked and let go the same
// way (27). The inode bitmap's bit is set and cleared (16: 2 x 8), the
// descriptor's and the volume's counts changed twice (24: 4 x 6), the 128-byte
// record filled and stored twice (128: 2 x 2 x 32), with a share of its
// inode-table block's write-back (132 / 16 = 8: the disk's plain copy of the
// block, as in the write, over its 16 records) and of the directory page's (1:
// 2 x 132 / 256 names); the open's and the unlink's path walks (2 x 658 =
// 1316: the floor of a cached three-component stat64, 707, less the attributes
// and their 104-byte copy, which neither call makes, 113, and with the system
// call's entry and exit, which that floor, called in the kernel, does not
// take, 64) and the close (64, the null system call's floor). Left out
// before, priced as the ext3, vfat and JFFS2 benchmarks price them: the path
// has four components, /mnt/ext2/names and the name, where the stat64
// floor's has three, so each walk takes one more (2 x 144 = 288: the search
// permission 13, the hash 10, the lock-free lookup 87, the move to the child
// 10, the inode's test 3, the end with its separator 9, the directory test
// 4, the mount and link tests 8, as that floor prices an inner component),
// and crosses the mount at /mnt/ext2, which
// that path does not (2 x 96 = 192: the child mount found by the hash of the
// mount and dentry, the bucket and two fields compared under the mount lock,
// its reference taken and the walk's dentry reference moved to the mounted
// root); the directory's mutex over the create's lookup and creation, and the
// directory's and the file's over the unlink, as the removal of a name must
// take them (3 x 46 = 138: the mutex pair with its debugging as the pipe's
// benchmark itemises it);
// the dentry and the in-memory inode from their slab caches and back (2 x
// 50 = 100: the kmalloc pair's 39 without its size class 4 and its cache
// pick 2, and without kfree's slab-bit test and cache load 3, as the free
// is given its cache, 30, filled 20), the inode's record taken and given back
// through the super block's operations, ext2's inode-memory allocation and
// free (14: for each the table and its slot loaded 2, the slot tested for
// none 2, the move to CTR, the branch and the return 3, 2 x 7; neither callee
// calls on through a pointer; left out before); the open file's record from its slab cache and back, its
// descriptor installed and closed (40: 30 and 10), and beyond these its making, reservation, close and
// last release, and its free after a grace period (162: 139 and 23, as the
// JFFS2 benchmark itemises them), and the RCU softirq's pass that runs its
// callback, at the fork benchmark's fixed steps, at least one a tick, whose
// 10^6 instructions hold at most 7 of these files, so that one pass runs
// all of a tick's callbacks, fewer than its limit of ten, and takes none
// of the steps a pass that leaves some takes (149 / 7 = 21: the pass 178,
// less the rest put back, of which only the test that finds none is made,
// 2 of its 8, -6, the softirq raised again -8, and the bottom-half
// enable's pending run, its interrupts saved and restored, its preemption
// setting and the thread found running, which the pending test, finding
// no raise, skips, -15); and the deleted inode's last steps (55: its
// lists, state and count 12, the empty mapping's truncation tested 3,
// clear_inode's tests and cleared state 20, the unhashing 4, the waiters on
// its state bit woken 10, the traps before it is destroyed 6, as the JFFS2
// benchmark itemises them).
#include <xtest.h>

#include "../seq_bench.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define MNT "/mnt/ext2"
#define FILE_MB 16
#define CHUNK (64 * 1024)
#define FILES 10000

// Page-aligned, as the copies the floors price have both ends aligned.
static char chunk[CHUNK] __attribute__((aligned(4096)));

static int mount_volume(void) {
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    unlink("/dev/xtr0");
    if (mknod("/dev/xtr0", S_IFBLK | 0600, makedev(240, 0)))
        return -1;
    return mount("/dev/xtr0", MNT, "ext2", 0, NULL);
}

// One block written and synced, then a pause past the disk scheduler's 8 ms
// idle window: the first allocation on a fresh mount reads the group's
// block bitmap, and the scheduler then idles for the reader's next request
// and holds the fsync's writes meanwhile, so whether that window reached
// the timed fsync would turn on the write loop's own speed.
static int warm_up(const char *path) {
    static char block[4096] __attribute__((aligned(4096)));
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    int ok = write(fd, block, sizeof(block)) == (ssize_t)sizeof(block) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    usleep(20000);
    return ok ? 0 : -1;
}

static void ext2_bench_sequential(struct xtest *t) {
    XT_ASSERT(t, mount_volume() == 0);
    XT_ASSERT(t, warm_up(MNT "/warm.bin") == 0);
    const long blocks = FILE_MB * 256L;
    unsigned long long ticks = seq_bench_write(t, MNT "/sequential.bin", chunk, CHUNK, FILE_MB * 16L);
    xtest_bench("ext2 sequential write of 16 MiB with fsync, a 4 KiB block", ticks, blocks, 1525);
    // A fresh mount reads the file from the disk.
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume() == 0);
    ticks = seq_bench_read(t, MNT "/sequential.bin", chunk, CHUNK, FILE_MB * 16L);
    xtest_bench("ext2 sequential read of 16 MiB from the disk, a 4 KiB block", ticks, blocks, 893);
    XT_EXPECT_OK(t, unlink(MNT "/sequential.bin"));
    XT_EXPECT_OK(t, unlink(MNT "/warm.bin"));
    XT_EXPECT_OK(t, umount(MNT));
}

static void ext2_bench_names(struct xtest *t) {
    XT_ASSERT(t, mount_volume() == 0);
    XT_ASSERT(t, mkdir(MNT "/names", 0755) == 0);
    unsigned long long ticks = seq_bench_names(MNT "/names", FILES);
    XT_EXPECT(t, ticks != 0);
    XT_EXPECT_OK(t, rmdir(MNT "/names"));
    XT_EXPECT_OK(t, umount(MNT));
    xtest_bench("ext2 create and unlink of an empty file among 10,000", ticks, FILES, 141642);
}

XTEST_SUITE(ext2_bench, XTEST_CASE(ext2_bench_sequential), XTEST_CASE(ext2_bench_names));
