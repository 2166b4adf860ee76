// FAT benchmarks, in instructions under -icount, on an empty FAT16 volume
// of 4 KiB clusters made on the host and bound to loop2 over a file of
// the initial RAM file system: a 16 MiB file written (with its fsync) and
// read back from the disk in 64 KiB calls, per 4 KiB cluster; and 1000
// long-named files created and unlinked in one directory, per file.
//
// Floor 2092 for a 4 KiB cluster written: the copy from the user's buffer into
// the page (289, the page copy the tmpfs write floor prices), the loop
// device's plain copy of the page into the backing file's page (132: the page
// copy without its 128 line zeroings and the 7 registers made for their
// offsets, a copy between kernel pages needing no destination line zeroed, as
// the read prices it), the backing page written as the loop device writes
// through its file's page cache a page at a time, as the 4 KB write over a
// cached page prices the steps (123: the tree lookup with the speculative
// reference and its release 45 and the checks these take 12, the
// page lock taken and its mapping checked 15, the access marking 10,
// write_end as ramfs's simple form takes it 29, the page's queue its waiter test finds first 12), the backing
// file's
// modification time at each page, as the loop device's write through the
// page cache updates the file's times for each piece it writes, its call a
// direct one (29: the file's inode loaded 2, its no-time flag tested 3, the
// file-system clock read under its sequence count 6, cut to the grain 4,
// compared with the modification and change times, seconds and nanoseconds
// 12, the version flag tested 2), the backing page,
// referenced once already when the image was made, activated by that marking
// (86: the zone's LRU lock taken and released with interrupts off and its
// checks and the held count 41, the page's LRU, active and unevictable bits
// tested 4, unlinked from the inactive list and linked onto the active 10,
// the zone's and global inactive and active counts changed 12, the active bit
// set and the referenced bit cleared atomically 10, the activation event and
// the zone's two recent counts raised, each a load, an add and a store, 3 x
// 3 = 9, priced at 3 in all before), the cluster claimed (34: the entry
// found free, end of
// chain put in it and the previous entry linked to it, 8 each; the entry's
// block marked dirty against the FAT inode, found so, 10), the cluster's
// first 512-byte block mapped into the cluster just claimed, which needs no run
// of the chain cache looked up (20: the device block computed 10, the buffer
// mapped 10) and each of its seven others mapped from the same answer, the
// page's blocks being asked for in one call, as a page written whole may ask
// for the run of its new blocks and the growth answers for the cluster's eight
// at once (76: the run asked for as the page's size 2; the answer's count taken
// and bounded by the page's blocks 4; for each of the seven, 7 x 10 = 70, its
// device and block stored 2, the block stepped 1, the mapped and new bits set
// atomically 5, the run's count tested and lowered 2), and the FAT block of the
// changed entries copied into the second FAT once after the link, which
// serves the claim's change in the same block as well, the copies kept in
// step at each growth's end (79: the claim's block copied on its own before
// the link leaves it, when the claimed entry is the first of a block, at one
// block in 256, 80 / 256 = 0; the copy's buffer,
// the second FAT's block of the same number plus the FAT length, kept
// referenced by the file's growth from its last copy as the FAT block below
// is kept, its number made and compared with the kept one's in 64 bits 6,
// and found in the cache anew, the floor of a cached __getblk with its
// __brelse, at one block in 256, 41 / 256 = 0; locked for the copy by
// reservation and tested 6 and unlocked with
// its waiter test 14, the bit cleared by reservation 5, the bit's queue found by hashing the word's address 6, as the JFFS2 create floor prices it,
// and found empty 3; the 512 bytes
// copied 41, an eighth of the page copy rounded up; its up-to-date bit tested
// 2; marked dirty against the FAT inode, found so, 10, as the store's block).
// The page from the allocator, put in the mapping's tree and on the LRU (202:
// the allocation's items of the page allocator's floor for an order-0 pair 70,
// called directly, so the pair's calls and frames take nothing, the page going back only when the
// file's pages go, after the fsync, and its share of the per-CPU list's
// refill, as the ext2 write's floor prices it for the zone of this 256 MiB
// board, whose batch is 15 pages too, 178 / 15 = 11, left out before; the cache's reference taken by an atomic
// update 5, the page's mapping and index stored 2, the tree lock taken and
// released with interrupts off and its checks and the held count 41, as the
// first dirtying below prices it, the tree's two levels walked 10, the slot
// stored and counted 10, the zone's and global file-page counts raised 6; the
// LRU 47, as the ext2 write's floor prices it: the page queued on the
// processor's batch of additions to the inactive file list, its reference
// taken by an atomic update 5, its slot stored and the count raised and
// compared with the batch's 8, 5; at the batch's drain, the page's zone
// compared with the last one's 3, its active, unevictable and LRU bits tested
// 3, the LRU bit set atomically 5, the list's recent-scan count raised 3, the
// page linked at the list's head 5, the zone's and global counts of the list
// raised 6, the batch's reference dropped with its zero test 7, and an eighth
// of the zone's LRU lock taken and released with interrupts off, 41 / 8 = 5);
// its eight buffer heads, one a 512-byte block, from their slab
// cache, set up and attached (357: each head's allocation and fields, 8 x 25 =
// 200, the allocation's items of the slab pair 10, taken in line as the page's
// heads are made together, with no call of the allocator, the fields 13, the
// twelve words of the record stored and the block's address made, the page's
// offset stepped and compared 2; the heads go back with the page, so each head is a
// slot the cache makes as it grows, built once by the constructor that empties
// its link, the only field the heads' set-up does not store, so that none is
// zeroed, with its free pointer and its share of the new slab, 8 x 12 = 96, as
// the ext2 benchmark prices a slot (8 x 25 = 200 before, with the record's
// twelve words zeroed); the count of
// live heads and its rate counter raised once for the page's eight, 8; the
// ring attached under the mapping's private lock with the page's reference,
// private flag and word, 53, as the ext2 benchmark prices the attachment);
// each new block's
// cached copy looked for on the device, as a block just allocated for data must
// be, and not found, the cluster's eight blocks lying in one device page, as
// the volume's data area starts at a multiple of eight blocks, so that the tree
// is walked for the first of them only, the blocks being the run the page
// asked for and got whole, whose first and last blocks' device pages tell the
// pages it spans (28: the run's last block made 2, the device page's index
// from its first and its last block 2 x 4 = 8 and the two compared 2; the
// tree's two levels walked once 10, the empty slot tested 2, the answer 4); the write
// loop's steps for the page, as the 4 KB write over a cached page prices them
// (118: the tree looked up and found without the page 12, the new page locked
// as it is put in 2, the fault-in of the user buffer 10, the atomic mapping 11,
// the access marking 10, the yield test 6, generic_write_end's checks, dirty
// bit and unlock 45, the lump the cached write took before its simple form
// was itemised, the page's queue its waiter test finds first 12, the dirty-page rate check 10); the page
// dirtied for the first time
// at write end, which the cached page's write finds dirty already, as the
// swap-out's floor prices the marking, with the accounting of a device that
// counts its dirty pages, which the swap cache's does not (106: the mapping
// 3, the tree lock taken and released with interrupts off and its checks and
// the held count 41, the dirty tag set up the tree 26: the height and the root
// loaded 2, at the level above the leaf the slot's offset from the index 2, the
// tag word's address 2, the bit made 2, the word loaded, or-ed and stored 3 and
// the child loaded 2, at the leaf the same less the child's load 9, the root's
// tag bit 4, the accounting
// capability tested 3, the zone's and global dirty counts raised 6, the
// device's reclaimable statistic raised
// with interrupts off 8: the machine state saved, interrupts off and back 3,
// the 64-bit count loaded, raised with its carry and stored 5; the task's
// dirtying counted in its floating proportion with interrupts off 19:
// interrupts off and back 3, the current of the proportion's two global records
// found 3, the task's period compared with the one made from the global count
// and the shift 7, the task's and the global counts raised 6); the write call's
// share of its 16 pages (383 / 16 = 23: the null system call's floor 64 and the
// 4 KB write's floor without its copy and its page steps, 768 - 289 - 160 =
// 319); the page written back at the fsync by the multi-page write-back, which
// puts the file's contiguous clusters in bios of at most 31 pages, the most the
// loop device's limit of 255 sectors a bio takes: the page added to its bio
// with the other pages of its look-up batch in one pass, as the ext2 write's
// floor prices it, the bio's limits bounding the pages it takes once a bio
// (14: the room left in the bio tested and counted down as the page is taken
// 2, at the batch's end the page loaded from the batch and its vector's
// page, length and offset stored with the place stepped 6, its contiguity
// with the last page tested for the segment count 4, the pass's loop bound 2,
// and the work its pages share, the room made once a bio from the bio's
// capacity, the queue's sector limit and its two segment limits, 12, and
// the vector, segment and size counts raised by the batch's pages once a
// batch of 32, 9, (12 x 133 + 9 x 128) / 4096 = 0; 1 at 8 pages a batch
// before), its share of the
// loop device's work for the 133 bios, which has no request nor scheduler
// (39780 / 4096 = 9: each bio 286, the read's floor's 344 for a loop
// device's bio less its read from the backing file's cache and that file's
// access time, 73, whose write's page steps and modification time are priced
// here apart, with the write's own dispatch to the backing file, the file and
// its mapping loaded, its write operations tested and the position made in 64
// bits, 15; and a hand-over each way, the worker woken and the fsync's wait
// for the last page ended, 1742, as the read prices them), the loop's
// step to its segment (6: the segment's page, offset and length loaded 3, the
// page's address made 2, the file position advanced 1), the end's step to it
// (4: the vector's page loaded, the cursor stepped and compared with the last
// 4) and the eight buffers' state (80); the page taken through the same
// write-back states as the swap-out's floor prices them: locked by reservation
// and tested (6) and unlocked with its waiter test (21); cleaned for the write
// (20: the locked assertion 2, the page's map count tested, no page table
// mapping it to clean 3, the dirty bit tested and cleared atomically 5, the
// mapping and its accounting capability tested 6, the page's zone found from
// the flags the clear returned and compared with the run's 3 and the page
// counted in the run 1; once a run of one zone's pages in a batch, the zone's
// and global dirty counts lowered by the run's number 6 and the device's
// reclaimable statistic with interrupts off 8, 14 x 128 / 4096 = 0, priced 14
// a page before); put under write-back with the bio's other pages before the bio goes
// (33: the page's mapping compared with the run's 2, the bit tested and set
// atomically 5, the tree lock taken once for the bio's pages (41 x 133 / 4096
// = 1), the write-back tag set in its leaf 9: the page's index compared with
// the leaf's 2, the word's address and the bit made 4, the word loaded, or-ed
// and stored 3; the tag set up the tree to the root once a bio and once more
// at each of the file's 63 leaf ends inside one (196 x 26 / 4096 = 1), the
// page clean, its dirty bit and the root's dirty tag tested 4 and the dirty
// tag cleared in the same leaf, its bit cleared and its words tested 8; the
// capability tested and the device's write-back statistic raised once a bio
// by its pages' number (8 x 133 / 4096 = 0); the zone's and global write-back
// counts raised once a bio by its pages' number (6 x 133 / 4096 = 0) with each
// page's zone found and compared with the run's 3); and taken out of it as the write ends, a bio's pages
// together (47: the mapping found 6 and compared with the run's 2, the bit
// tested and cleared 5 with the assertion that it was set 2, the tree lock
// taken once for the bio's pages of one mapping (41 x 133 / 4096 = 1), the
// write-back tag cleared in its leaf, which holds the other pages under
// write-back, 11: the walk of two levels once a bio and once more at each of
// the file's 63 leaf ends inside one (196 x 20 / 4096 = 1), the page's index
// compared with the leaf's 2, the leaf's bit cleared and its words tested 8;
// the page counted in its mapping's run 1; once a run of one mapping's pages,
// the capability tested, the device's write-back statistic lowered by the
// run's number and its completions counted in its floating proportion by
// that number at once, the run's room in the proportion's period compared
// with it (35 x 133 / 4096 = 1); the
// zone's and global write-back counts lowered once a bio by its pages' number
// (6 x 133 / 4096 = 0) with each page's zone found and compared with the run's
// 3, the page's queue found 12 and its waiters tested 3). The page is found for
// the write-back by its
// dirty tag, at most 32 pages to a batch, as many as may wait for their bio,
// as the write-back loop gathers them (20: the tag bit tested 2, the slot loaded
// and the page stored in the batch 3, the page's reference taken speculatively
// with the slot's re-check 8 and dropped after the write with its zero test 7,
// a share of the tree's two levels walked once a batch, 10 / 32 = 0; 1 at 8
// pages a batch before). The cluster's first
// block, which the page routines ask to create at the allocated size, is added
// at once, with no mapping tried first: the block compared with the allocated
// size's block and with the size's last block, reckoned in 64 bits; the block
// checked against the allocated size, its count taken and the allocated size
// advanced, the mapping's result checked and the buffer marked new; the block
// lies in the cluster the growth has just claimed, so that no run of the chain
// cache is looked up under its lock (38: the two last blocks, 64-bit round-ups
// and shifts with their compares 18; the allocated-size check 5, the count and
// the size advanced 8, the result's checks 4, the new mark 3). At
// each cluster the claim reads the FAT and the append links the cluster after
// the chain's last, which needs no walk to the chain's end: the last cluster is
// the one the file's previous growth appended, kept with the chain's
// generation, and holds while the generation and the block count agree; and
// its entry lies in the FAT block the claim holds, the claimed cluster being
// the next free one after the last the file took, their entries sharing a
// block but at one block in 256 (41 / 256 = 0, a block found anew). The
// claim's entry, the one after the last claim's, lies in the FAT block that
// claim read, which the volume keeps referenced, but at one block in 256 (41 /
// 256 = 0, the block found in the cache) (92: the FAT lock, a mutex with its
// debugging, taken and released 46, as the pipe's benchmark itemises the
// pair, the claim's FAT block compared with the
// one the growth's cursor keeps referenced 3, so that no claim takes or
// gives back a reference, the free count, the next-free hint and the super block's
// dirty mark 8; the last cluster, its generation and the block
// count loaded and compared 6; its entry located 8 and its block's number
// compared with the held one's 3; the buffer marked dirty against the FAT
// inode 10; the block count checked and raised 8).
//
// As built, some 2660 a cluster written (by function, per cluster): the
// user's copy 302; the blocks' preparation at write begin with the page's
// eight buffer heads some 485 (the cont form's write begin 343, the page
// mapped by FAT's map_page before any head is made, with no head to answer
// in, the device page the run starts probed once in the device's tree
// before the heads are made, the heads taken from the slab cache's slot in
// line under one hold of interrupts off and set up one by one, the first
// mapped and new and the others as the commit of the page leaves them, with
// no pass over them, and attached with no private lock, the page being the
// write's own and not read in, and a return at once on that road, the ask
// of get_block for other pages out of line; the new slots the cache makes
// as it grows some 130, each slot's constructor making its link empty);
// FAT's own some 278, the claim at the hint and the
// append taken in line in the growth into the next cluster, which map_page,
// a leaf with no frame, reaches by a branch, some 247 (the FAT lock's pair
// with its debugging some 41, the synchronous-write test of a regular file
// 5, the claim's entry found in the FAT block the growth's cursor holds, the
// append's link reached from the claimed entry's with no locate, the
// block's dirty mark made once for the claim and the link, the link's
// and the claim's two entries copied alone into the second FAT's buffer the
// growth keeps, a copy of the block whole once a block), the map_page leaf
// 23 and the page operations' wrappers 8; the write loop's other page
// steps, the page's allocation and insertion, write end's commit (the
// first head's update alone, the others made as it leaves them) and unlock
// and the first dirtying, some 690; the write-back at the fsync
// some 430 (the multi-page write of a page with its buffers some 250, the
// write-back states, their tags, the dirty pages' look-up and the wait for
// the last pages some 190); and the loop device's copy and its backing
// page's write some 465, a memory file system's backing pages looked up
// ahead for a bio, a leaf's run of them in one walk under the tree's lock,
// each locked and checked in line and its write end's body taken in line
// with the mapping's tests made once a bio, the copy transfer called in
// line, the two low pages copied with no hold of faults off, the backing
// page, dirty already, left as it is, and its activation some 86.
//
// Floor 871 for a 4 KiB cluster read: the loop device's plain copy of the
// backing page into the page (132: the page copy the write prices without its
// 128 line zeroings and the 7 registers made for their offsets, a plain copy
// needing no destination line zeroed, its length split and tested 4, as the
// ext3 benchmark prices a plain copy, the sixteen registers a directly called
// copy saves pricing nothing) and that page found in the backing
// file's page cache, one a cluster as a backing page holds a cluster's worth
// of bytes (64, as the ISO 9660 read's floor prices it), the copy to the
// user's buffer (289) and the block mapped through the cached run (40, as
// above); the chain followed to the cluster on a fresh mount, where no run is
// cached yet (8: the cluster's FAT entry loaded from the FAT block held,
// compared with the next cluster and the volume's bound, the step made); the
// page from the allocator, put in the mapping's tree and on the LRU (100: the
// allocation's items of the page allocator's floor for an order-0 pair 70,
// called directly, so the pair's calls and frames take nothing, the page going back only when the
// file's pages go, after the read; the batched insertion of the read-ahead
// window's 32 pages, 30 a page: its mapping and index stored 2, the slot
// stored and counted 10, the page locked in its flags word while still private
// 3, the LRU link 13 (the page's zone compared with the one whose
// lock is held 4, the LRU bit set under the lock 3, the link at the list's
// head 6), and a 32nd of what the batch does once, the tree lock
// taken and released with interrupts off and its checks 41, the tree's two
// levels walked 10 and the zone's and global file-page counts raised 6, 2; the
// allocation's reference passes to the cache); the read-ahead's probe of the
// tree for the page, found absent (2: the window's 32 slots reached by one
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
// back at their ends (220 / 32 = 6, as the ISO 9660 read's floor prices
// them) and the copy's steps for the page's segment and its backing page
// (17, as there); the page marked up to date and
// unlocked at the bio's end (25: the bit set 4, the unlock with its waiter
// test 21); the read loop's steps for the page, as the 4 KB cached read's
// floor prices them (96: the tree lookup with the speculative reference and its
// release 45 and the checks these take 12, the yield test 6,
// the size and up-to-date checks 12, the access marking 10, the atomic mapping
// 11); and the read call's share of its 16 pages (278 / 16 = 17: the null
// system call's floor 64 and the 1-byte read's floor without its copy and its
// page steps, 325 - 15 - 96 = 214).
//
// Floor 42707 for a long-named file created and unlinked among 1000: the
// directory holds on average 500 names of 3 slots (two long-name slots and the
// short entry) while the names come and go. The 16 slots of a block are
// tested in one unrolled pass, with no step per slot. The lookup that finds
// the name absent passes them (500 x 25 + 2 = 12502: per name its 3 slots'
// first bytes, each loaded, anded with 0xbe, which leaves 0 only for 0x01 and
// 0x41, the ids the slot of a long name's first 13 characters can carry, and
// for 0x00 and 0x40, which only the free slots at the directory's end have
// here, and the branch, 3 each; at the slot of id 1 its first
// characters compared with the wanted name's, the first few held in
// registers, 16: the way out of the pass and back 2, the 2.1 characters up to
// the first difference loaded and compared 6, 3 each (f0000 to f0999 share
// "f0"), the differing one loaded and compared 3, then tested for a byte,
// folded through the lower-case table and compared again 5, which rejects the
// name with no test of its length, its other slot or its short entry; and
// once a search the wanted length compared with 12, the longest display form
// of a short entry through a single-byte set, 2, so that no short entry is
// compared); the alias's search, which looks for its numeric tails ~1 to
// ~9 at once, finds the free slots for the new name in the same pass, the
// directory being under its mutex from the one to the other, so that the
// placing starts at the run it found: each of the 1500 slots is tested by
// its first word, the alias's held in a register (1500 x 6 = 9000: the word
// loaded 1; a mask by its first byte from a table, 0 for a free and a
// deleted slot and all ones for any other, the byte's scaled index made by
// one rotate and the mask loaded 2; the word's exclusive or with the
// alias's, and-ed with the mask, which sets the condition, 2, so that 0
// tells a slot free or like the alias; the branch 1), and the second word
// of the short entries whose first word equals it, on average 4.5 of the
// aliases F0xy0L~1 to F0xy9L~1, where the units digit differs (9 x 3 / 2 =
// 13); the free run's first block kept referenced from the pass for the
// placing (10: the reference taken and dropped by atomic updates); the 3
// slots are written (24: 8 words each); the unlink's search passes 1500 slots as well,
// the names before it deleted, at the lookup's 3 (1500 x 3 = 4500), and
// finds its name (182: the wanted length tested once as in the lookup 2; the
// name's first two slots passed 6; the 13 characters of the slot of id 1
// loaded and compared with the wanted name's, 13 x 4 = 52, its attribute
// tested 3; the slot before it, its id compared with 0x42 3, its attribute
// tested 3 and its checksum compared with the other slot's 4; its 6
// characters compared 24 and the 0 that ends the name tested 3; the short
// entry after them tested neither free nor deleted 4, the first byte
// loaded, made 0 for a free and a deleted slot alike by a multiply of it
// with its exclusive or with 0xe5, which sets the condition, and the
// branch, and without the volume-label bit 3; its 11 bytes'
// checksum made as the alias's below 66 and compared with the slots' 3; the
// reference filled, the slot count, the first slot's offset and the entry's
// position computed and stored with the entry and its block, 6), and marks
// the 3 slots deleted (3: a store each); the
// open's and the unlink's path walks (2 x 658 = 1316: the floor of a cached
// three-component stat64, 707, less the attributes and their 104-byte copy,
// which neither call makes, 113, and with the system call's entry and exit,
// which that floor, called in the kernel, does not take, 64); the close (64,
// the null system call's floor); and the directory's blocks the three
// searches step through, the lookup's, the alias's and the unlink's, read a
// block at a time (3 x (12 x 118 + 81 x 26 + 44 + 11 x 10) = 11028: the 1500 slots of a search fill 93 blocks of 512 bytes in 12
// clusters, and a cluster of 4 KiB, the data area starting at a multiple of
// eight blocks, is one device page whose buffers hold its eight blocks in a
// ring; so the first block of each cluster is found through its device page,
// 118: the page found in the device's tree with the speculative reference and
// its release and their checks 57, as the 4 KB cached read
// prices the look-up, the page's private lock taken and released 38, the
// checked pair, the ring's first buffer tested mapped and up to date 4 and
// its block compared 4, its reference taken 5 and the held block's dropped
// 5, the walk's entries, end and position stored 5; and each of the 81 others is the
// next buffer of the held one's ring, 26: loaded and told from the ring's
// head 4, tested mapped and up to date 4, its block compared with the held
// one's next 3, its reference taken and the held one's dropped by atomic
// updates 10, the walk's entries, end and position stored 5, where each
// block was priced as a cached __getblk with its __brelse, 63; the
// directory's clusters after its first, made one after another on the
// empty volume, lie in one run, which the search finds once in the chain
// cache under its lock, 44: the checked pair with the held count 38, as the
// scheduler floor prices it, the run's start and reach compared 6; and each
// of the 11 clusters of 8 blocks mapped from that run, the directory's mutex
// keeping its chain as it is, 10: the device block computed). The path has
// four components, /mnt/fat/names and the name, where the stat64 floor's has
// three: each walk takes one more (2 x 144 = 288: the search permission 13,
// the hash 10, the lock-free lookup 87, the move to the child 10, the
// inode's test 3, the end with its separator 9, the directory test 4, the
// mount and link tests 8, as that floor prices an inner component); the
// open's name is not in the cache, so its lookup under the directory's mutex
// misses: of the 87 for it in the walk's items it takes only the hash
// operation's test and the bucket with its empty chain, not the candidate's
// compare, the d_lock pair, the confirmation, the reference and the
// revalidate test (-67: 6, 38, 16, 4, 3), and d_lookup's rename sequence
// loaded and tested for a writer and loaded again and compared (6: 3, 3)
// around its own search of the bucket, which the lock-free lookup's miss
// does not spare it (17: the bucket by the table's rule, as the namei
// benchmark prices it, its chain's head loaded and found empty); the dead
// directory tested before
// the new entry is made (3); and the new entry's own steps beyond its slab
// pair and initial state below, the parent referenced by reservation, the
// entry linked at the head of the parent's children and the dentry count
// raised (12: 4, 5, 3; the argument priced the open's lookup as a hit); and
// the path crosses the mount
// at /mnt/fat, which the stat64 floor's does not (2 x 96 = 192: the child mount found
// by the hash of the mount and dentry, the bucket and two fields compared
// under the mount lock, its reference taken and the walk's dentry reference
// moved to the mounted root, as the JFFS2 benchmark prices a crossing). The
// dentry and the in-memory inode from their slab caches and back, and the open
// file's record with its descriptor installed and closed, as the ext3
// benchmark prices them (149: 53, 53 and 43). These three items were left out.
// Also left out, priced as the ext3 and JFFS2 benchmarks price them: the
// directory's mutex over the create's lookup and creation, and the
// directory's and the file's over the unlink, as the removal of a name must
// take them (3 x 46 = 138: the mutex pair with its debugging as the pipe's
// benchmark itemises it); the open file's record beyond its slab pair and
// descriptor, its making, reservation, close and last release, and its free
// after a grace period (162: 139 and 23, as the JFFS2 benchmark itemises
// them), and the RCU softirq's pass that runs its callback, at most ten a
// pass, at the fork benchmark's fixed steps (178 / 10 = 17); and the deleted inode's last steps (55: its lists, state and count
// 12, the empty mapping's truncation tested 3, clear_inode's tests and
// cleared state 20, the unhashing 4, the waiters on its state bit woken 10,
// the traps before it is destroyed 6, as the JFFS2 benchmark itemises them).
// Left out before as well, the VFS's share that the JFFS2 benchmark itemises
// for the same open, close and unlink: its 20 checked spin-lock pairs, the
// dentry tree's and the dentries' locks at the new dentry's linking, both
// attachments of an inode (the looked-up one hashed under the same hold),
// d_delete and the two last dentry references, the inode table's at the new
// inode's listing and hashing, its last reference and its unhashing, the file
// list's and the descriptor table's three (20 x 38 = 760; 24 before, with a
// pair for the notification flag, set under the attachment's d_lock, one for
// the hashing, and the inode's lock for marks it has none of); the directory's search permission asked again by the last component's
// lookup, for the open and the unlink (2 x 13 = 26, as the stat64 floor
// prices a component's); the creation check (29),
// the removal check with the unlink's own tests (53) and the open's access
// check (33), as that benchmark itemises them; the mount writes begun and ended
// around the create, for the file open for writing until its last close, and
// around the unlink (3 x 15 = 45); the new inode's write access taken and given
// back (10); the change notifications' tests for listeners, of which there
// are none: whether an inode's event can reach its in-kernel watches or a
// group's mark is one test of its notification mask, and whether a watching
// parent hears it one test of the two flags in the dentry's word, so the
// open's IN_OPEN and the close's IN_CLOSE_WRITE take both, the create's
// IN_CREATE on the directory and the unlink's IN_ATTRIB on the victim's link
// count the mask's alone, d_delete's IN_DELETE the flags' alone, and the
// final release the victim's mask for its IN_DELETE_SELF and its marks, and
// its mark list once more as the inode is destroyed (9 x 3 = 27: a load, a
// test and a branch each); the dentry's and the inode's
// initial state beyond the 20 stores each was priced with above (52: 10 and
// 42); the open file's set-up as the open binds it to the new entry, its flags,
// mode, mapping, position, path and operations stored, its listing on the super
// block's open files, the open slot called, the creation flags cleared, the
// read-ahead state made and O_DIRECT tested (63); the created inode put on its
// dentry's alias list and taken off it by d_delete (11: 6 and 5); the lookup's
// dentry hashed into the dentry table and taken out of it before it is freed
// (17, as the ext3 benchmark prices it); and the new inode's number hashed into
// the inode table and linked at its chain's head (10: the hash 6, the link 4).
// The path's names are longer than the stat64 floor's one-byte components,
// /mnt/fat/names/f0000 long name.txt holding 26 bytes more than four such, each
// loaded, compared with the separator and hashed at the scan in both walks (2 x
// 26 x 7 = 364, as the JFFS2 benchmark prices a byte), confirmed by the
// lock-free lookups beyond each name's first byte, mnt, fat and names in both
// walks and the file's name in the unlink's, the open's missing (34 x 4 = 136:
// two loads, a compare and a branch), and copied from the caller, seven 32-bit
// words more than /a/b/c takes, for each call (2 x 7 x 12 = 168: loaded,
// stored, tested for a zero byte and stepped). FAT's own inode steps, left out
// before: the new entry's position looked up in the position hash before the
// inode is made, its bucket found empty, the inode attached at its bucket's
// head and detached by the unlink, which must take the removed name's position
// out of the hash at once, as the inode may live on while a new entry takes
// that position, each under inode_hash_lock, and detached again as the
// evicted inode is cleared, under the same lock, finding it out of its
// bucket, and its unique number, a counter raised and its chain in the inode
// table found empty under the table's lock (218: 3 x 42, the checked pair 38
// and the bucket's step 4; 42, the checked pair 38, the position cleared 1,
// the link loaded and found unhashed 3; 50, the checked pair 38, the counter
// raised and tested 4, the chain hashed and found empty 8). The volume's own name rules, left out before
// as well: the case-folding hash that the volume's dentries ask for, of
// names and of the file's name in both walks, a second pass over the 48
// bytes that the walks' scans hashed already (4 x 8 + 48 x 6 = 320: per
// name its last byte loaded and compared with a dot 3, the volume's table of
// each byte's hash step, its lower case through the I/O set shifted both ways
// and added, made once at the mount, found through the super block 3, the
// count made and the hash stored 2; per byte loaded 1, its step loaded from
// the table by the byte's scaled index 2, added and multiplied by 11 2, the
// loop's step 1); the case-folding compare of those three names found by their
// hash, each name's last byte loaded and compared with a dot (3 x 6 = 18);
// the new name's 19 bytes made 16-bit characters through the I/O set and
// checked for refused characters (203: each byte loaded 1, its character
// from the set's table 2 and tested for none 2, stored 1, classed refused or
// not by a table of the ASCII characters 3, the loop's step 1, 19 x 10 =
// 190; the length bounded and the last character tested for a space 6; the
// padding to 26 characters, a 0 and six 0xFFFF, stored 7); the alias made
// from them (197: the last dot looked for from the end, 4 characters loaded
// and compared 3 each, 12; the 9 characters that fill the base's 8 bytes and
// the extension's 3, each classed skipped or replaced by a table 3, tested
// as a character the disk set holds as its own byte 2, upper-cased through
// the set's table with the test for no value 3, its letter class loaded and
// the case flag it clears cleared 4, stored and counted against the part's
// bytes and the tails' lengths 4, 11 x 16 = 176, the space classed only 3;
// the short-name and exactness tests 4, the tail's '~' and '1' stored 2);
// the alias's checksum (11 x 6 = 66: each byte loaded, the sum rotated right
// in its byte by two shifts and an or, the byte added and the sum masked);
// the long-name slots' 26 characters loaded for their byte-reversed stores
// into the slots' fields, which the slots' words above count (26); the
// entry's time stamp encoded with its hundredths (69: the zone's minutes
// loaded, tested for tz=UTC and made seconds 4, compared with 1980 2; the day
// from a division by 86400, a multiply-high, shift and subtraction, 4; the
// year by a division by 365 3, its leap days (year + 3) / 4 2, the year's
// start compared and the year stepped back 4, taken off the day 2; the leap
// year and day 59 tested 3; the month by a binary search of the twelve counts
// 4 x 3 = 12 and its count taken off 2; the second of the day 2, the hours 3,
// the minutes 5 and the two-second count 4 from it by constant divisions; the
// time and the date packed 4 and 4; the hundredths from the odd second and
// the nanoseconds 6; the three stored 3); the room for the slots and the
// buffer of the 16-bit name that the making of the slots takes and gives
// back (2 x 39 = 78, the kmalloc pair's floor 46 without its two direct
// calls with their returns and arguments 7); and the new inode's three times
// decoded from the entry (94: the zone's seconds loaded once 3; for the
// modification and change times 31 each, the year, month and day fields 3,
// month and day bounded to 1 4, the leap days 2 and the leap year's test with
// the month 4, the days before the month loaded 2, the days summed 4 and
// multiplied by 86400 1, the time's fields 3, multiplied 2 and added 3, the
// zone added 1, seconds and nanoseconds stored 2; the change time's
// hundredths to seconds and nanoseconds 6; the access time from the date
// alone 23).
//
// As built, some 47150 a file: the three searches and the placing some
// 36900, of which the lookup's and the unlink's passes over the slots some
// 18300, the alias's pass with the free slots some 12700 (a slot tested by
// its first word, a table's mask by its first byte, an exclusive or and an
// and; a block with a slot free or like the alias taken slot by slot out of
// line), the steps to the next block, 26 each inside a device page, the
// ring's next buffer told by one mask of its state and its block number
// alone, and the pages' first blocks some 4600, and the placing from the
// run's block, kept referenced from the pass, some 300; the name rules, the
// case-folding hash and compare, the slots and the alias made, the kmalloc
// pairs and the times, some 2600; the VFS's walks, dentries, inodes and open
// file, some 7650.
#include "fat_util.h"
#include "../seq_bench.h"

#define FILE_MB 16
#define CHUNK (64 * 1024)

// Page-aligned, as the copies the floors price have both ends aligned.
static char chunk[CHUNK] __attribute__((aligned(4096)));

static void fat_bench_sequential(struct xtest *t) {
    XT_ASSERT(t, fat_mount_image("bench16.img", "vfat", 0, NULL) == 0);
    const long clusters = FILE_MB * 256L;
    unsigned long long ticks = seq_bench_write(t, MNT "/sequential.bin", chunk, CHUNK, FILE_MB * 16L);
    xtest_bench("FAT16 sequential write of 16 MiB with fsync, a 4 KiB cluster", ticks, clusters, 2092);
    // A fresh mount reads the file from the disk.
    fat_unmount(t);
    XT_ASSERT(t, fat_mount_image("bench16.img", "vfat", 0, NULL) == 0);
    ticks = seq_bench_read(t, MNT "/sequential.bin", chunk, CHUNK, FILE_MB * 16L);
    xtest_bench("FAT16 sequential read of 16 MiB from the disk, a 4 KiB cluster", ticks, clusters, 871);
    XT_EXPECT_OK(t, unlink(MNT "/sequential.bin"));
    fat_unmount(t);
}

static void fat_bench_names(struct xtest *t) {
    const int files = 1000;
    XT_ASSERT(t, fat_mount_image("bench16.img", "vfat", 0, NULL) == 0);
    XT_ASSERT(t, mkdir(MNT "/names", 0755) == 0);
    static char paths[1000][48];
    for (int i = 0; i < files; i++)
        snprintf(paths[i], sizeof(paths[i]), MNT "/names/f%04d long name.txt", i);
    unsigned long long t0 = xtest_tb();
    int ok = 1;
    for (int i = 0; i < files && ok; i++) {
        int fd = open(paths[i], O_WRONLY | O_CREAT | O_EXCL, 0644);
        ok = fd >= 0 && close(fd) == 0;
    }
    for (int i = 0; i < files && ok; i++)
        ok = unlink(paths[i]) == 0;
    unsigned long long ticks = xtest_tb() - t0;
    XT_EXPECT(t, ok);
    XT_EXPECT_OK(t, rmdir(MNT "/names"));
    fat_unmount(t);
    xtest_bench("vfat create and unlink of a long-named file among 1000", ticks, files, 42707);
}

XTEST_SUITE(fat_bench, XTEST_CASE(fat_bench_sequential), XTEST_CASE(fat_bench_names));
