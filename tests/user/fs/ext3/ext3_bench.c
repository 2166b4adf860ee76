// ext3 benchmarks, in instructions under -icount, on a volume of 4 KiB
// blocks with an internal journal and indexed directories (bench4k.img,
// made by mke2fs) on the region disk 240:0, mounted in its default
// (writeback) data mode: a 64 MiB file written (with its fsync) and read
// back from the disk in 64 KiB calls, per 4 KiB block; and 10,000 empty
// files created and unlinked in one directory, per file. The file stays
// for the saved image's check.
//
// Floor 2928 for a 4 KiB block written: the copy from the user's buffer into
// the page (289, the page copy the tmpfs write floor prices) and the region
// disk's copy of the page onto the disk at the fsync (132: a plain copy, which
// needs no destination line zeroed, so the page copy's 128 line zeroings and
// the 7 registers made for their offsets go: 64 load-multiple and 64
// store-multiple pairs 128, whose displacements reach the whole page from the
// two bases, so no cursor step or loop branch, the length split into whole
// 64-byte blocks and tested 4, the shift, the mask, the compare and the
// branch; the copy is called directly, so the sixteen registers it saves and
// restores price nothing, where they were priced with the split, 12, before);
// the block mapped and
// allocated (22: its bit set in the block bitmap 8, its pointer stored in the
// indirect block 4, the buffer mapped 10; the goal the reservation window
// keeps is shared by the window's run); the page's block mapped alone, the
// map not walked from the inode for it: the indirect block whose slots the
// last allocation took is kept with the first file block of its slots, and
// a sequential write's next block has its slot there until that block is
// full, as the ext2 floor argues; the kept block's buffer is held by the
// allocation state with the block, a reference of its own, as the ext2
// floor holds its kept block, so it takes no look-up in the buffer cache
// and no release (priced 41 before, a __getblk hit with its __brelse), and
// the window's group bitmap is held by the allocation state in the same
// way, its buffer checked to be that group's (7: the kept buffer and its
// block loaded 2, the group's bitmap block loaded from its descriptor 1,
// the compare and its branch 2, its up-to-date bit tested 2; found in the
// buffer cache before, 41, buffer_bench's floor for an LRU hit with its
// release; the walk's double-indirect block was priced before); the
// allocator's call, one a
// page, its fixed work as the 64-block allocation's floor prices it once a
// call, less the path's set-up, which the kept block replaces (202: the
// free counts 10, the goal and window bounds 40, the kept block tested and
// the block's index in it made from its first block and bounded by the
// slots a block holds 4, its up-to-date bit tested 2, the slot loaded and
// tested 2, where the path and branch set up were priced 50 before, the
// inode's truncate mutex taken and released 46, the mutex pair without its
// two direct calls and returns 4, the group's spin lock around
// the descriptor's free count 38, the bitmap's state bit lock over the claim
// 12, the inode's byte charge under its spin lock 48; the record's store is
// the item below) and the bit tested in the last commit's copy of the bitmap
// (3); the run tested against its group's own blocks and the volume's end,
// as the allocation must before the descriptor's count drops (15: the
// block bitmap's, inode bitmap's and inode table's blocks loaded from the
// descriptor 3, the table's length loaded and its end made 2, the run's
// first block compared with the three and branched on 6, its last block
// made 1, the volume's block count loaded and the last compared with it
// 3; left out before); the new block's cached copy looked for on the device, as a block just
// allocated for data must be, and not found (20: the device page's index from
// the block 4, the tree's two levels walked 10, the empty slot tested 2, the
// answer 4); the page's handle, which write begin starts and write end stops
// (264: the handle benchmark's floor of 322 without a buffer's write access
// and dirtying 54 and its loop 4); write access and dirtying, at
// the handle benchmark's 54 for a buffer the running transaction holds, of
// the block bitmap, the group descriptor whose free count drops and the
// indirect block that takes the pointer, the bitmap's undo access testing
// its committed copy as well (164: 3 x 54 and 2); the inode's record filled and logged once a page, when write end's
// size update marks it dirty, the allocator's charge of the block's bytes and
// the spliced pointer being made before it in the same handle (156: its table
// block's buffer, which the allocation state holds while the appends keep an
// indirect block, as it holds theirs, checked to be the record's block 4:
// the kept buffer and its block loaded 2, the compare with the record's
// block, loaded below, and its branch 2 (found in the buffer cache before,
// 41, a __getblk hit with its __brelse); the access
// 54, the block's buffer locked while the record is filled, since other
// inodes' records share the block and its journal buffer, and unlocked with
// its waiter test 20, the lock taken by reservation and tested 6, the bit
// cleared by reservation 5, the bit's queue found by hashing the word's address 6, as the JFFS2 create floor prices it,
// and found empty 3, the 128-byte
// record made from the inode's fields and stored 40: the 29 fields it takes
// from the inode loaded, the mode, owner, size, three times and deletion
// time, group, links, block count and flags, the generation, the attribute
// block and the size's high word a load each 14 and the 15 block pointers,
// kept in disk order, one load-multiple 1, 15 in all, the mode and owner,
// the group and links and the owner's two high halves put together in
// their words 4, the 28 words that hold them stored 21, the 13 in the
// disk's byte order by byte-reversed stores 13, whose one form adds an index
// register to a base, so the 12 past the record's first word reached by
// three index registers, 4, 8 and 12, from the record and four more bases,
// 12, 24, 96 and 108 bytes in, 7, and the pointers' 15 one store-multiple
// 1; the pointers were priced a load and a store each, and the
// byte-reversed stores with no index register, before; and the steps the
// store takes around the fields, as the reservation and the store require
// them, 38: the handle tested 2; the record's block and its offset in it
// loaded from the inode, which keeps them, and the record's address made
// from the buffer's data and the offset 4 (the device and the block size
// loaded for the look-up 2 before); the buffer's up-to-date bit tested 2; the
// new-record state tested 3; the ext3 flags taken from the VFS flags, the
// VFS flags loaded and each of the five bits inserted from its VFS bit 6;
// the no-32-bit-owner option tested, the volume's record and its options
// loaded, the bit tested and the branch, 4, and the deletion time tested
// for the owner's high halves 2; the file type tested for the size's high
// word 2 and for a device's number 2, and the disk size tested against 2
// GiB for the large-file feature 3; the extra size loaded and tested 3;
// the new-record state cleared 2 and the record's sync transaction set
// from the handle's 3; left out before); a share of the fsync's commit, which
// logs the bitmap, the descriptor, the 17 indirect blocks and the inode's
// table block once and writes them home (20 x (510 + 132) / 16384 = 0: the
// commit benchmark's floor a logged block and the disk's plain copy home); the
// page from the allocator (70: the allocation's items of the page allocator's
// floor for an order-0 pair, called directly, so the pair's calls and
// frames take nothing; the
// page goes back only when the file's pages go, after the fsync) and its
// share of the per-CPU list's refill, which the pair's floor never makes, its
// page going back each round, where the write takes a page a block and gives
// none back, so the list runs empty once every batch, 31 pages for the zone
// of this 512 MiB board, and is refilled from the buddy lists under the zone
// lock (262 / 31 = 8: the zone lock's checked pair with its held count,
// interrupts being off for the list already, 38, the zone's and global free
// counts lowered 6, the list's count raised 3 and its two ends closed 2; each
// page's private word, its two links and its record's address made, unrolled
// by two so the one before stays in a register, and the loop's branch, 31 x 5
// = 155; the blocks, smallest first: 31 pages are no power of two, so either
// five whole blocks of orders 0 to 4 or a block taken in part, whose rest
// goes back in aligned blocks as a page-by-page take leaves it, and the least
// is one block of order 5 for all 31, 58: the lists of orders 0 to 5 tested 4
// each 24, the block unlinked 4, its buddy flag cleared 3, its order's free
// count lowered 3, the pages taken made from its order and the pages wanted
// 5, and its rest, one page, its order and place made from the block's size
// less the pages taken 7, linked at its list's head 5, marked free with its
// order 4 and counted 3; left out before), put in the
// mapping's tree and on the LRU (125: the cache's reference taken by an atomic
// update 5, the page's mapping and index stored 2, the tree lock taken and
// released with interrupts off and its checks 41, the checked pair with its
// held count 38 and the interrupt state 3, as the first dirtying below
// prices it, the tree's levels walked 14, 2.75 on average as the file grows, 64
// pages put under one level, 4032 under two and 12288 under three, at 5 a
// level as the read's walk below, the slot stored and counted 10,
// the zone's and global file-page counts raised 6; the LRU 47, as the ext2
// write's floor prices it: the page queued on the processor's batch of
// additions to the inactive file list, its reference taken by an atomic
// update 5, its slot stored and the count raised and compared with the
// batch's 8, 5; at the batch's drain, the page's zone compared with the last
// one's 3, its active, unevictable and LRU bits tested 3, the LRU bit set
// atomically 5, the list's recent-scan count raised 3, the page linked at the
// list's head 5, the zone's and global counts of the list raised 6, the
// batch's reference dropped with its zero test 7, and an eighth of the zone's
// LRU lock taken and released with interrupts off, 41 / 8 = 5); the
// page's buffer head from its slab cache and set up (23: the allocation's
// items of the slab pair 10, taken in line, with no call of the allocator, its
// fields 13, the twelve words of the record stored and the block's address
// made; the head goes back with the page) and attached to the page under the
// mapping's private lock, which the argument left out (53: the checked pair
// 38, as the journal's state lock, the page's dirty and up-to-date bits
// tested for the ring 4, the page's reference taken by an atomic update 5,
// its private flag set atomically 5 and the ring stored in its private
// word 1); the head's share of its cache's growth, as the write keeps every
// page's head and gives none back, 16384 heads of 64 bytes, 64 to a slab
// page, each made as the cache makes a slab (10: the head linked on the new
// slab's free list, the next one's address made and stored 2, the loop's
// compare and branch 2, the cache's constructor called through its pointer
// with the head and returning 3, and the head's association link made
// empty 2, 9; the slab's page from the page allocator at the 70 the file's
// pages are priced at above, 70 / 64, 1; left out before); the inode marked dirty twice, by the allocator's charge and by
// write end's size update, as the allocation and the size change require,
// each finding the record's store deferred to the handle's end and the
// inode dirty already (2 x 20 = 40: the super block's dirty-inode slot
// loaded, tested and called 5, the task's handle compared with the one the
// store is deferred to 4, the pending flag stored 1, the return 2, the
// inode's dirty state loaded and tested against the kinds asked 8; left
// out before); the splice's records of the new block, as the mapping
// requires them beside the pointer (10: the allocation state found 1, the
// last allocated logical and physical blocks stored 2, the change time from
// the seconds clock, the clock loaded 2 and the time's two words stored 2,
// the data-sync transaction, the handle's transaction and its number loaded
// and stored 3; left out before); write end's disk size compared with the
// write's end and raised (8: its two words loaded 2, the two compares and
// branches of a 64-bit order 4, the two words stored 2; left out before,
// the floor pricing only the dirty mark that follows); the write loop's
// steps for the page, as
// the 4 KB write over a cached page prices them (124: the tree looked up down
// the same levels and found without the page 18, the height and the root
// loaded 2, the levels walked 14 and the empty slot tested 2, the new page
// locked as it is put in 2, the fault-in of the user buffer 10, the atomic mapping 11, the access marking
// 10, the yield test 6, generic_write_end's checks, dirty bit and unlock 45, the
// lump the cached write took before its simple form was itemised, the page's queue its waiter test finds first 12,
// the dirty-page rate check 10); the page dirtied for the first time at write end,
// which the cached page's write finds dirty already, as the swap-out's floor
// prices the marking, with the accounting of a device that counts its dirty
// pages, which the swap cache's does not (100: the mapping 3, the tree lock
// taken and released with interrupts off and its checks 41, the dirty tag set
// in the page's leaf 20, where the page before it, dirty, has tagged the
// leaf's word, its ancestors and the root already, the file written in
// order: the height and the root loaded 2, at the levels above the leaf,
// 1.75 on average as for the insertion, the slot's offset from the index 2
// and the child loaded 2, 7, at the leaf the slot's offset 2, the tag word's
// address 2, the bit made 2, the word loaded, tested for another page's bit,
// or-ed and stored 5, 11, the first page of each half of a leaf tagging the
// levels above it too (512 x 18 / 16384 = 0; the tag was priced set up all
// the levels, 34, before); the accounting capability tested 3, the zone's and global
// dirty counts raised 6, the device's reclaimable statistic raised with
// interrupts off 8: the machine state saved, interrupts off and back 3, the
// 64-bit count loaded, raised with its carry and stored 5; the task's dirtying
// counted in its floating proportion with interrupts off 19: interrupts off
// and back 3, the current of the proportion's two global records found 3, the
// task's period compared with the one made from the global count and the shift
// 7, the task's and the global counts raised 6); the write call's share of its
// 16 pages (383 / 16 = 23: the null system call's floor 64 and the 4 KB
// write's floor without its copy and its page steps, 768 - 289 - 160 = 319);
// and the buffer written back at the fsync, as the page write does, in a bio of
// its own merged behind the one before (552: submit_bh's wrapping of the buffer
// in a bio of its own 159, as the journal commit's floor itemises it,
// the bio from the common set's pool over its slab cache and given back, its
// fields, the submission's extra reference and, at the end, its handler's
// tests and call and the bio's release; block_bench's floor for a back-merged
// sequential write 330; at its request's end the bio unlinked with its status,
// size and 64-bit sector updated and ended 21, as block_bench's read prices
// it, and bio_endio 10, block_bench's read's 15 without its submitter's
// callback 5, which here is submit_bh's end, priced in the 159; the
// buffer's end, as its handler takes it under the page's bit lock, 32: the
// asynchronous-write assertion 2, the home page and its first buffer
// loaded 2, the up-to-date argument tested 2, interrupts saved and off 2,
// the first buffer's bit lock taken by reservation and its old bit tested
// 6, the ring of one buffer tested, its next link loaded and compared 3,
// the up-to-date bit set and the asynchronous write, the buffer's lock and
// the bit lock let go in one update by reservation 5, the bit's queue found by hashing the word's address 6, as the JFFS2 create floor prices it, and its
// waiters tested 3, interrupts back 1; priced 10 before); the disk driver's step to
// the page's segment, which block_bench's disk, moving no data, does not
// take, and to the page's bio, a bio of its own in its request (8: the
// segment's page, offset and length loaded 3, the page's address made 2,
// the disk's offset advanced 1, as the ext2 write's floor prices the
// step, and the request's next bio loaded and tested 2; left out before);
// the file's 16384 blocks go out in at least 705 requests: the disk takes
// at most 255 sectors, 31 blocks, a request, the indirect blocks part the
// file's runs into 12, fifteen of 1024 and 1012 blocks, and the plugged
// queue is unplugged as its fourth request goes in, which leaves with its
// first block alone (the region disk's request function takes every request
// the unplug dispatches, so none stays queued to merge further), so that
// four requests take 94 blocks of a run and the
// runs take 1 and 44 each (priced at 544 before, 1, 34 each and 33, from
// the sector limit alone); the first bio of each request makes it, having nothing
// to merge behind (705 x 570 / 16384 = 24: block_bench's floor for a bio from
// its submission to its end that merges with nothing 936, without its
// submitter's callback 931, less the back-merged bio's 330, 21 and 10 priced
// above); each request is scheduled by cfq, the disk's default, where
// block_bench's disk runs noop, and its completion is mixed into the entropy
// pool, which block_bench's disk does not do (705 x 1147 / 16384 = 49: cfq's
// work beyond noop's 650 and the disk's timing sample 497, as the read's floor
// below itemises them); each bio merged behind another, 15679 of the 16384,
// asks cfq's leave and tells it of the merge, which noop, with neither slot,
// does not (15679 x 37 / 16384 = 35: the permission slot called through the
// scheduler's table with the queue, the request and the bio 6, the bio's and
// the request's synchronous bits tested 4, the task's context found, its I/O
// context loaded and tested 3, the context its last look-up found loaded and
// tested 3 and its key compared with the scheduler's data, loaded from the
// queue, 5, the context's queue of the bio's class loaded 2 and compared
// with the request's 3 and the answer made 3; the merged slot called with
// the queue, the request and the kind 6 and the kind compared with a front
// merge's 2; left out before); the bios' slabs as a round's bios end
// (160 x 1664 / 16384 = 16: a bio with its four inline vectors takes a
// 128-byte slot, its 120 bytes at the 32-byte line's alignment, 32 to an
// order-0 slab, and the 94 bios of each round of four requests, the three
// the unplug sends and the fourth's first, are all taken before any ends, so
// they lie in at least three slabs and at most the 32 of the slot's current
// slab go back by the fast free priced with the bio; at least 62 a round end
// by the slow free, onto their slab's own list under its bit lock, 22 each:
// the bit lock taken by reservation and its old bit tested 6, the slab's
// debug bit tested 2, its in-use count lowered 3, its frozen bit, the
// count's zero and the old list's emptiness tested 6, the bit lock let go by
// reservation 5, the list and the object's link taking the steps of the fast
// free's push; the takes change slabs at least twice a round, each as the
// slot's slab runs out, at the least from the partial list, 104 each: the
// slow path's entry and its flags 3, the slot's slab's bit lock taken and its
// empty list tested 8, the slab let go from the slot 19 (the slot's list
// tested 2, its slab cleared 1, the frozen bit cleared by reservation 5, the
// in-use count and the slab's list tested 4, the debug and owner-tracking
// test 2, the bit lock let go 5), a slab from the partial list 60 (its count
// tested 2, the list lock's checked pair 38, the first slab loaded 2, its
// bit lock tried by reservation 6, unlinked 4 and the count lowered 3, its
// frozen bit set by reservation 5), the slab made the slot's 1 and its list
// handed to the slot 16 (loaded and tested 2, the debug bit tested 2, the
// slot's list from the object's link 2, the in-use count set to the slab's
// objects 2, the slab's list and the slot's node stored 2, the bit lock let
// go 5 and the object answered 1), less the fast take priced with the bio 3;
// and each slab that leaves the slot full goes on the partial list at its
// first slow free, 46 each: the list lock's checked pair 38, linked at the
// tail 5 and counted 3; 62 x 22 + 2 x 104 + 2 x 46 a round, in the at least
// ten rounds of 94 each of the sixteen long runs takes, as the request count
// above lays them out; left out before);
// the buffer's page taken through the same write-back
// states as the swap-out's floor prices them: locked by reservation and tested
// (6) and unlocked with its waiter test
// (21); cleaned for the write (21: the locked assertion 2, the page's map count
// tested, no page table mapping it to clean 3, the dirty bit tested and
// cleared atomically 5, the mapping and its accounting capability tested 6,
// the page's zone found from the flags the clear returned and compared with
// the run's 3 and the page counted in the run 1; once a run of one zone's
// pages in a batch of 8, the zone's and global dirty counts lowered by the
// run's number 6 and the device's reclaimable statistic with interrupts off
// 8, 14 x 2048 / 16384 = 1, priced 14 a page before); put under write-back (97: the
// mapping found 6, the bit tested and set atomically 5, the tree lock 41, the
// write-back tag set in the page's leaf 20, as the first dirtying below
// prices the dirty tag's, the page before it still under write-back in its
// request, but at the first page of each half of a leaf and after each of
// the 705 requests' ends ((512 + 705) x 14 / 16384 = 1), and, the page
// clean, its dirty bit tested 2 and the dirty tag cleared in the same leaf,
// its bit cleared and its words tested 8, the leaf holding the file's next
// pages, still dirty, but at its last; the capability tested 3, the
// device's write-back statistic raised under the lock's hold 5, the zone's
// and global write-back counts raised 6; the write-back tag was priced set
// up all the levels, 34, before); and taken
// out of it as the write ends (129: the mapping found 6, the bit tested and
// cleared 5 with the assertion that it was set 2, the tree lock 41, the
// write-back tag cleared in its leaf, which holds the other pages under
// write-back, 28: the walk of two levels 20, the leaf's bit cleared and its
// words tested 8; the capability tested 3, the device's write-back statistic
// lowered 5 and its completion counted in its floating proportion 18: the
// current of the proportion's two global records found 3, the device's period
// compared with the one made from the global count and the shift 7, the
// device's cap compared with the full share 2, the device's and the global
// counts raised 6; the zone's and global write-back counts lowered 6, the
// page's queue found 12 and its waiters tested 3). The page is found for the write-back by its dirty
// tag, at most 8 pages to a batch as the write-back loop gathers them (22:
// the tag bit tested 2, the slot loaded and the page stored in the batch 3,
// the page's reference taken speculatively with the slot's re-check 8 and
// dropped after the write with its zero test 7, a share of the walk down the
// file's levels once a batch, the height and the root 2 and 2.75 levels at 5,
// 16 / 8 = 2; priced at 32 pages a batch and two levels before). The
// write-back loop's own steps for the page beyond these (32: the page's
// index compared with the pass's last 3 and the next index made 1, the
// page's mapping compared with the loop's 3, its dirty and write-back bits
// tested in the flags its lock returned 4, the mapping's write-page slot
// called through its operations 5 and the callee's frame, as it calls on
// through the queue's make-request pointer, 6, its result tested 2, the
// page budget tested, lowered and tested again 5, the batch's step 3; left
// out before). ext3's write-page slot, which writes a page whose buffers
// are all mapped with no handle (12: the task's journal handle loaded and
// tested 3, the page's buffers flag tested 2, the ring's head loaded 1, its
// mapped bit tested 3 and the ring walked, its next link compared with the
// head, 3, the one walk serving the write-out's ring check and its test
// for blocks to map; left out before). The page's buffers written out as
// the generic page write-out requires, beyond the bio and the page's
// states priced above (36: the page's index compared with the end of the
// file, the inode and its size's two words loaded, the size shifted and
// compared, 7, a page below it lying wholly inside the file, so that no
// block of it is tested against the last; the page's locked assertion 2;
// the ring's next link tested present 2; the buffer's delayed bit tested
// with its dirty bit 2; the request's sync mode and non-blocking flag
// tested for the lock 4; the buffer locked, cleaned and marked for the
// asynchronous write in one update by reservation, its old lock and dirty
// bits tested 8, and its handler's address made and stored 3; the locking
// pass's ring step 3; the write's request flag made from the sync mode 2;
// the submission's ring step 3; left out before). A page makes no
// buffer lookup, the record's table block held as the bitmap and the
// indirect block are (0; priced before at one lookup, the record's table
// block's, in the first slot of the buffer cache's table of recent buffers,
// as the LRU hit priced above; at two lookups in the second
// slot, 14, the bitmap's among them, whose buffer is held, each slot past
// the first 6 more and the store in the first 1, as the create's floor
// below prices the table's probes and moves; at three lookups in the third
// slot, 39, the kept indirect block's among them; and at four lookups in
// the fourth slot, the walk's double-indirect block among them, which the
// kept indirect block spares, 76).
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
// checks 36, the 64 MiB file's three levels walked 15 and the zone's and global
// file-page counts raised 6, 2; the allocation's reference passes to the
// cache); the read-ahead's probe of the tree for the page, found absent (2:
// the window's 32 slots reached by one walk of the tree's levels, a 32nd of
// 15, 0; the empty slot tested 2); the page put on the read-ahead's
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
// page steps, 325 - 15 - 96 = 214). Reading logs nothing.
//
// Floor 18192 for an empty file created and unlinked among 10,000 in an
// indexed directory: names "f00000" take 16-byte entries, 256 to a 4 KiB
// leaf; leaves split when full and hold some 177 names (0.69 of 256) as the
// directory grows, 56 leaves under the index root at the end, one level of
// index. A name goes to the leaf whose range of hashes holds its hash, so a
// leaf is drawn in proportion to its range, which grows with the names it
// holds: with leaves split at 256 into halves of 128, the share of leaves
// holding n names goes as 1 / n(n + 1), whose mean is the 177, and the leaf
// drawn, in proportion to n + 1, holds 128 / ln 2 = 185 on average; the
// first 256 creates share one leaf, 128 names on average, so a create's leaf
// holds 256 x 128 + 9744 x 185 over 10000, 183 names, before its entry
// goes in. A name's hash, half MD4 with the volume's seed, is 214: the 6 bytes
// packed into the input words 28; the 24 steps of its three rounds 160, each
// adding to one of the four words the round's function of the other three,
// the input word and, past the first round, whose constant is 0, the round's
// constant, and rotating it: the first round's choice is three logical
// operations, 6 a step, the second's majority three and an addition, 8 a
// step, the third's parity two, 6 a step; the two round constants made, two
// instructions each, 4; the seed's four words loaded and the result summed
// back 12; the version tested for half MD4 2, the seed tested for a word
// that is not zero, three ors and the branch, 4, and the major hash's bit 0
// cleared and the end value, 0xFFFFFFFE, tested for and replaced, the
// constant made, the compare and the branch 4 (priced 204 before, without
// these three steps of the hash). An index
// walk is 138: the root block found in the buffer cache 41 (the floor of a
// __getblk hit with its __brelse), the root's header checked 6 (hash version,
// info length, levels), its flags' unimplemented bit tested 2, the index's
// limit compared with the root's, the block size less the header's 24 bytes
// and the info length over the 8 bytes of an entry, 7 (the size loaded 1,
// the two subtractions 2, the shift 1, the limit loaded 1, the compare and
// branch 2), its count tested for none and against the limit 5 (loaded 1,
// two compares and branches 4), a binary search through the 56 entries 36
// (6 steps of 6) and the leaf's block found 41. A lookup that misses in
// its leaf asks, as the search must, whether the name's hashes go on into
// the next leaf: the entry after the one chosen made and compared with the
// end of the root's count, its hash loaded, its continuation bit cleared and
// compared with the name's hash, and the branch (7: 3, 1, 1, 2; left out
// before); and the searches of the open's lookup and of the unlink, which
// take "." and ".." in block 0 alone, test the name for them by its length
// (2 x 2 = 4: a compare and a branch each; left out before). Every entry a scan of a block passes is
// checked as the lookup, the addition and the deletion require, and all names
// are 6 bytes long: an entry of a search costs 21, its record length, name
// length and inode loaded 3, the record length at least 12, a multiple of 4
// and at least the name's need, and its end made 9, the inode within the
// count 2, the name length compared 2, the last byte compared 3, and the
// entry's end tested against the scan's bound 2, which lies below the
// block's end, so that an entry the scan goes on past ends inside the
// block: only the entry it stops at has its end compared with the block's,
// once a block (the inode, which only an entry with the name must
// hold, is tested for such an entry alone); the scan for room compares the
// last byte and, only where it matches, the name length, and tests each
// entry's room, the need of a used entry taken off its record length and
// compared with the new record's 5, 24 (each entry's end was compared with
// the block's as well, 2 more, before); the deletion's walk to its entry
// checks and steps without comparing names, 18, its entries' ends tested
// against the block's end at the next entry's test, the walk's own bound
// (priced 20 before, with the block's end compared twice). An entry whose
// name has the sought one's length and last byte, one in ten of a leaf's
// names, the names' last digits spreading evenly over the leaves, is told
// apart by the bytes before it: its name's first word loaded, compared with
// the sought name's and branched on, which differ but for names that share
// their first four bytes as well, one in a hundred of these; the room scan,
// with the word compared first, needs the name length only where the word
// matches; so the lookup's 18.3 such entries of the 183 a create's leaf
// holds, the room scan's 18.3 and 1.4 of the 13.7 the unlink's search
// passes (112: 183 x 3 / 10 = 54, 183 x 3 / 10 = 54, 14 x 3 / 10 = 4;
// left out before). Creating: the open's path
// walk (898: the floor of a cached three-component stat64, 707, less the
// attributes and their 104-byte copy, which open does not make, 113, with
// the system call's entry and exit, which that floor, called in the kernel,
// does not take, 64; the path has four components, /mnt/ext3/names and the
// name, where that floor's has three, and takes one more, 144: the search
// permission 13, the hash 10, the lock-free lookup 87, the move to the
// child 10, the inode's test 3, the end with its separator 9, the
// directory test 4, the mount and link tests 8, as that floor prices an
// inner component;
// and it crosses the mount at /mnt/ext3, which that path does not, 96: the
// child mount found by the hash of the mount and dentry, the bucket and two
// fields compared under the mount lock, its reference taken and the walk's
// dentry reference moved to the mounted root, as the JFFS2 benchmark prices
// a crossing); the name, new to the dentry cache, missing it where that
// component was priced as a hit (-41: the lock-free lookup takes only the
// hash operation's test and the bucket with its empty chain, without the
// candidate's compare, the d_lock pair, the confirmation, the reference and
// the revalidation test, -67 from its 87; under the directory's mutex the
// second lookup by d_lookup misses again with its rename-sequence read and
// re-check around the bucket by the table's rule and its empty chain 23,
// without the parent's hash operation, and the directory's dead flag is
// tested 3, as the ISO 9660 benchmark prices them); the directory's mutex taken over the lookup and the
// creation, as the open of a name to be made must (46: the mutex pair with
// its debugging as the pipe's benchmark itemises it); the lookup misses:
// the hash, the walk and all
// of the leaf's names scanned (4205: 214 + 138 + 183 x 21 = 4195, the last 10
// for the negative dentry made); the dentry from its slab cache and back (50:
// the slab pair's 30, as the handle benchmark prices a record from its
// slab cache, filled 20) and its own steps beyond its slab pair and
// initial state, the parent referenced by reservation, the entry linked at
// the head of the parent's children and the dentry count raised (12: 4, 5,
// 3, as the JFFS2 and vfat benchmarks price them; left out before); the
// create's handle (264, as above); the
// inode in memory from its slab cache and back (50, as the dentry), taken and
// given back through the super block's operations, ext3's inode-memory
// allocation and free (14: for each the table and its slot loaded 2, the slot
// tested for none 2, the move to CTR, the branch and the return 3, 2 x 7;
// neither callee calls on through a pointer, so neither keeps a frame; left
// out before); the inode
// bitmap searched from bit 0, as the allocator's search is, past the full
// words of the inodes made before it (5000 on average, 156 words) to the
// clear bit, which is set (447: the descriptor tested 10, the words passed
// 367, in steps of eight, each the eight words loaded, ANDed together by
// seven ANDs, the result compared with all ones, the branch and the step,
// 18: the 156 less the 3.5 on average that share a step with the clear
// bit's word make 19 whole steps, 342, and that step 18, with its word
// found past those 3.5 at a compare and a branch each, 7; 4 a word before, a loop of one word a
// step, which the search does not require; the bit found in its word 8 and
// set 8, the access 54); the descriptor's free
// and directory counts (66: 12, the access 54); the new record filled and
// logged once in the create's handle, made and linked (114: the access 54,
// the table block's buffer locked and unlocked around the filling 20 and
// the record made from the inode's fields and stored 40, as the write's
// floor itemises them; the store when the inode is made is overwritten in
// the same handle when its entry is linked, and the record needs only the
// last); the entry added: the hash
// and the walk again, the leaf scanned for room past all its names, the
// entry written, the leaf and the directory's record logged (4923: 214 +
// 138 + 183 x 24 = 4744, 10, 54, 115); a share of
// the 55 splits, each hashing the leaf's 256 names into its map, sorting it
// and moving half the entries to a new block and the index (55 x 67828 /
// 10000 = 373: the hashes 256 x 217, the sort 256 x 8 x 5, the moves 128 x
// 12, the new block and index entry 500); and the open file's record from its
// slab cache and back, its descriptor installed and closed (40: 30 and 10),
// and beyond these its making, reservation, close and last release, and its
// free after a grace period (162: 139 and 23, as the JFFS2 benchmark
// itemises them; left out before), the RCU softirq's pass that runs its
// callback, at most ten a pass, at the fork benchmark's fixed steps (178 /
// 10 = 17), and its slow free onto its slab's own list, which the records
// of the files made since the tick before, at most 55 at the floor, all
// take but the slot's current slab's 25 (22 x 30 / 55 = 12, as the JFFS2
// benchmark prices it), and the slot's changes of slab that the tick's 55
// takes, 25 a slab, force at least twice (150 x 2 / 55 = 5, as the JFFS2
// benchmark prices them);
// and the close, one more system call's entry and exit (64, the null system
// call's floor; left out before). Unlinking: the path walk, the dentry
// cached (898, as the open's); the entry found past the entries before it
// still in its leaf, walked to again by the deletion, merged into its
// predecessor, the leaf and the directory's record logged (1066: 214 + 138 +
// 13.7 x 21 = 640, 13.7 x 18 = 247, 10, 54, 115). The unlinks go in the
// creates' order, and a leaf holds in block order the run of names its last
// split left it, in hash order, then the names added since, in creation
// order: an added name passes only the empty entry its leaf's first removal
// left at the head, into which the removals after it merge, and a name of
// the run passes that entry and the names of the run made after it and
// placed before it. Half of the 56 leaves were made by their last split,
// the upper half moved in hash order, 128 names whose hashes their creation
// order does not follow: 128 x 127 / 4 = 4064 such pairs; the other half
// kept their lower half in place and with it half the run they had, 64
// names where the split before had moved the leaf (one in two), 32 (one in
// four), and so on: 64 x 63 / 8 + 32 x 31 / 16 + 16 x 15 / 32 + ... = 574
// pairs. The empty entry is passed by every name but a leaf's first, less
// the names of a run removed before its first, half the run: 10000 - 56 -
// 28 x 63.5 - 28 x 20.8 = 7584. So 28 x 4064 + 28 x 574 + 7584 over 10000,
// 13.7 entries, are passed an unlink, where the argument said 44, half a
// leaf. The directory's mutex over
// the lookup and the removal, and the file's over the unlink operation, as
// the removal of a name must take them (2 x 46 = 92, as above); the
// unlink's handle (264);
// the inode put on the orphan list, the superblock's head and its own record
// logged (169: 54 + 115); the last reference's deletion in a handle of its own
// (264) that truncates no blocks (5: the block count tested), takes the
// inode off the orphan list and stores its deletion time (169: the
// superblock 54, its record 115 stored once in that handle with both),
// clears its bitmap bit (62: 8 and the access 54) and raises the
// descriptor's counts (66). The commit's share: the 313
// inode-table blocks, the 56 leaves and four more blocks logged at least once
// each and written home (373 x (510 + 132) / 10000 = 23). The five stores
// of an inode's record above each find its table block in the buffer
// cache, and the inode bitmap is found there when its bit is set and when
// it is cleared (7 x 41 = 287: buffer_bench's floor for an LRU hit with
// its release). The five stores take, around the record's fields, the
// steps the reservation and the store require, as the write's floor
// itemises them, with the look-up's device and size (194: a regular
// file's store, the new inode's, the orphan's and the deleted one's, 40:
// the handle tested 2, the record's
// block and offset loaded from the inode, the device and block size for
// the look-up and the record's address 6, the buffer's up-to-date bit 2,
// the new-record state tested 3, the flags taken from the VFS's 6, the
// no-32-bit-owner option 4 and the deletion time tested for the owner's
// high halves 2, the file type tested for the size's high word 2 and for a
// device's number 2, the disk size against 2 GiB 3, the extra size 3, the
// new-record state cleared 2 and the sync transaction set 3; the
// directory's two 37 each, without the 2 GiB test, which only a regular
// file's size takes and which its type test has passed by; 3 x 40 + 2 x
// 37; left out before). The new record zeroed before its first store, as
// a record never written must be, where its fields' stores write 28 of its
// 32 words over (5: a zero made 1, the reserved words at 36 and 124, the
// fragment address and the fragment's bytes with the padding, a word each,
// stored 4; left out before). The new inode's record located once, as it
// is made, the inode keeping the block and offset for its stores (10: the
// group's table block loaded from its descriptor 1, the bit's index scaled
// by the inode size, its shift loaded and applied, 2, the block from it by
// the block size's shift and the table's block 3, the offset in the block
// masked, the mask loaded, 2, the two stored 2; left out before). Each of
// the three index walks, the lookup's, the
// addition's and the unlink's, maps the directory's blocks it reads, the
// root (block 0) and a leaf (blocks 1 to 56, 45 of them behind the
// single-indirect block), through the inode's block map before the buffer
// cache finds them (3 x 132 = 396: the root 46 and the leaf 86, at the
// mapped-run benchmark's floor for a walk, 89, and a block, 4, with its
// step's branch and count, 4, paid for the one block, 8, without the
// indirect block's lookup, state and slot, 51, for a direct block, so 46
// and 97, the leaf 11 x 46 + 45 x 97 over 56). The deleted inode's last
// steps, left out before, as the JFFS2 benchmark itemises them (55: taken
// off its state and super-block lists, the being-freed state set and the
// total count lowered 12, its empty mapping's truncation tested 3,
// clear_inode's buffer release tested, its three traps, the writeback bit,
// the device-node tests and the cleared state 20, its unhashing from its
// chain in the inode table 4, the waiters on its state bit woken 10, the
// traps on its state and buffers before it is destroyed 6). The new
// inode's number hashed into the inode table and the inode linked at its
// chain's head, where a lookup of the number finds it (10: the hash 6, the
// link 4, as the JFFS2 benchmark prices them; left out before). The
// lookup's dentry hashed into the dentry table, beyond the 10 its making is
// priced at above, where the create attaches the new inode to it and the
// unlink's walk finds it, and taken out of the table before it is freed
// (17: its bucket from the name's hash, which the walk made, and the
// parent's address 4, linked at the bucket's head, its two links, the old
// first's back link and the head stored 4 (the one processor needs no barrier
// to publish), its
// unhashed flag cleared 2; at the removal the flag tested and set 3, the
// link before it pointed past it and the next one's back link stored 4;
// left out before). The mount writes begun and ended around the create,
// for the file open for writing until its last close, and around the
// unlink (3 x 15 = 45: the writer count, a plain counter on this one
// processor, raised and lowered 6, the write-hold bit 3, the mount's and the
// super block's read-only flags 6, as the JFFS2 benchmark prices them; left
// out before). The change notifications' tests for listeners, of which
// there are none here: whether an inode's event can reach its in-kernel
// watches or a group's mark is one test of its notification mask, and
// whether a watching parent hears it one test of the two flags in the
// dentry's word, so the open's IN_OPEN and the close's IN_CLOSE_WRITE take
// both, the create's IN_CREATE and the unlink's IN_ATTRIB the mask's alone,
// d_delete's IN_DELETE the flags' alone, and the final release the mask for
// its IN_DELETE_SELF and its marks and the mark list once more as the inode
// is destroyed (9 x 3 = 27: a load, a test and a branch each, as the JFFS2
// benchmark prices them; the argument priced the four calls of a hook, 19
// tests, where its functions' tests of one word are one). Left out before as
// well, the VFS's share that the JFFS2 benchmark itemises for the same
// open, close and unlink: its 18 checked spin-lock pairs, the dentry tree's
// lock at the new dentry's linking, the dentry tree's and the dentry's locks
// at both attachments of an inode (the lookup's negative entry hashed under
// the same hold), at the close's last dentry reference and at d_delete,
// whose hold as the sole user's drops the unlink's last reference too, the
// inode table's at the new inode's listing and hashing, its last reference
// and its unhashing, the file list's two and the descriptor table's three
// (18 x 38 = 684; the argument took both locks again for the hashing and
// for the unlink's last reference, a dentry lock pair for the watches flag,
// set under the attachment's own hold, and the inode's lock as its marks
// are cleared, which an inode with no marks does not take, 24 x 38 = 912,
// as the JFFS2 benchmark did before its correction); the directory's search permission asked again by the last
// component's lookup, for the open and the unlink (2 x 13 = 26, as the
// stat64 floor prices a component's); the
// creation check (29), the removal check with the unlink's own tests (53)
// and the open's access check (33), as that benchmark itemises them; the
// new inode's write access taken and given back (10); the dentry's and the
// inode's initial state beyond the 20 stores each was priced with above
// (52: 10 and 42); the open file's set-up as the open binds it to the new
// entry, its flags, mode, mapping, position, path and operations stored,
// its listing on the super block's open files, the open slot called, the
// creation flags cleared, the read-ahead state made and O_DIRECT tested
// (63); the created inode put on its dentry's alias list and taken off it
// by d_delete (11: 6 and 5). The path's names are longer than the stat64
// floor's one-byte components, /mnt/ext3/names/f00000 holding 14 bytes
// more than four such, each loaded, compared with the separator and hashed
// at the scan in both walks (2 x 14 x 7 = 196: as the JFFS2 benchmark
// prices a byte), confirmed by the lock-free lookups beyond each name's
// first byte, mnt, ext3 and names in both walks and f00000 in the unlink's,
// the open's missing (23 x 4 = 92: two loads, a compare and a branch), and
// copied from the caller, four 32-bit words more than /a/b/c takes, for
// each call (2 x 4 x 12 = 96: loaded, stored, tested for a zero byte and
// stepped). ext3's own steps left out before: the orphan mutex over the
// orphan's addition and its removal (2 x 46 = 92, the mutex pair as
// above); the group lock over the bitmap bit's claim and over the
// descriptor's counts, at the creation and again at the free, and the
// generation lock (5 x 38 = 190, the checked pair as the journal's state
// lock); the new inode's fields (82: the directory's links tested 3, the
// number made from the group and the bit and bounded 6, the owner and the
// group from the task's credentials with the grpid option and the
// directory's set-group-id bit tested 8, the mode, number, 64-bit block
// count and three times from the seconds stored 10, the 15 block-map words
// cleared 15, the lookup start, 64-bit disk size, allocation state,
// attribute block, directory word and deletion time cleared 7, the flags
// inherited from the directory and masked for the type 7, the group 1, the
// five VFS flags made from them 11, the synchronous mount and inode tests
// 6, the generation loaded, stored, raised and stored back 3, the state and
// the extra size from the inode size 5); and the free's checks (20: the
// count, the links and the super block 9, the attribute block tested 3,
// the number bounded 4, the group and the bit made from it 4). The buffer
// cache's table of recent buffers has eight slots, so a lookup that finds
// its buffer elsewhere in the cache costs more than the LRU hit priced
// above: the seven slots after the first probed 28, the device page found
// in the page cache 45, as the cached read's floor prices the tree lookup
// with the speculative page reference and its release, the page's buffer
// found under the mapping's private lock, a checked pair 38, the private
// test, the head loaded and its mapped bit and block compared 9, and the
// buffer installed in the table's first slot, the seven others moved down
// 14, the last one's reference dropped 10 and the table's own taken 4, 148
// in all. The root, the inode bitmap and the two inode-table blocks a
// create or an unlink uses hold four slots, and the leaf the name hashes to
// is one of n leaves, one at the start and 56 once the directory is full:
// a create's first look at its leaf misses at least 1 - 4/n of the time,
// 0.75 over the 10,000 creates as the leaves grow, 52 in 56 for the
// unlinks (16785 x 148 / 10000 = 248: 7500 misses and 9285); and each of
// the 313 inode-table blocks comes new to the table once as the creates
// reach it and once as the unlinks do (2 x 313 x 148 / 10000 = 9). Both
// were left out before. Nor are the hits the first slot's: a create looks
// up the root and the leaf at its lookup, then the bitmap, the new inode's
// table block, the root, the leaf and the directory's table block, so the
// next lookup finds the root behind the directory's table block and the
// leaf, in the third slot, and the create finds the bitmap and the new
// inode's table block in the sixth, the root and the leaf again in the
// fourth and the directory's table block in the fifth; an unlink looks up
// the root, the leaf, the directory's table block, the inode's twice and
// the bitmap, and finds each but the leaf and the inode's second in the
// fifth. A hit in slot k + 1 probes and passes the k slots before it,
// moves them down and stores its buffer in the first, 6k + 1 beyond the
// first slot's hit, as the write's floor priced the second slot's (238:
// the create's 13 + 31 + 31 + 19 + 19 + 25 = 138, the unlink's 4 x 25 =
// 100; left out before).
//
// As built, some 4115 a block written: the write loop some 2720 a block
// (ext3's write begin, map, allocation and write end some 1320: the page's
// handle some 300, the allocation and the map, with the journal accesses
// of the bitmap, the descriptor and the indirect block made in line, some
// 650, the window's usual claim taken straight and the kept indirect
// block's and group bitmap's buffers held, the inode's record found in its
// table block and stored once, at write end, with its access some 210, and
// the two dirty marks, in line, some 50; the record's buffer-cache lookup,
// found in the first slot, some 40; the page's tree, LRU, buffers, dirty
// accounting and copy some 1370), the pages' write-out some 1400, two
// fifths of it by the background write-back during the loop (each page
// through the write-page slot: its buffer written, its write-back states
// and its bio's submission in line, the block layer's merge and
// completion, the page's look-up, cfq, the requests and the disk).
// Some 1190 a block read: the copies some 440 (the user's 300, the disk's
// 140), the pages allocated and put in the cache and on the LRU some 160,
// the read loop some 150, the read-ahead's pages put in bios and ended
// some 110, the requests, with cfq and the entropy mixing, some 240, the
// rest.
// Some 27130 a file made and removed: the creation and the close some
// 19700 (the lookup's and the addition's scans of the leaf some 9900, some
// 23.5 and 24 an entry, the hashes, three and a half a create with the
// splits', some 930, the buffer-cache lookups some 650, the leaf's missing
// the table of recent buffers, the inode bitmap's search from bit 0 some
// 450, the new inode's slab constructor some 530, the records stored, the
// new one once and the directory's, some 570, the handle some 300, and the
// VFS's open, walk, dentry and file the rest), the removal some 7430 (the
// records stored with their table blocks found, the directory's, the
// orphan's with its change time and the deleted one's with its deletion
// time, some 1050, the two handles some 600, the entry found and deleted
// some 1100, 21 an entry passed by the deletion's walk, the buffer lookups
// some 550, the walk and the VFS's removal the rest).
#include <xtest.h>

#include "../seq_bench.h"
#include "ext3_agree.h"

#include <fcntl.h>
#include <stdio.h>

#define FILE_MB 64
#define CHUNK (64 * 1024)
#define FILES 10000

// Page-aligned, as the copies the floors price have both ends aligned.
static char chunk[CHUNK] __attribute__((aligned(4096)));

static void ext3_bench_sequential(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    const long blocks = FILE_MB * 256L;
    unsigned long long ticks = seq_bench_write(t, MNT "/sequential.bin", chunk, CHUNK, FILE_MB * 16L);
    xtest_bench("ext3 sequential write of 64 MiB with fsync, a 4 KiB block", ticks, blocks, 2928);
    // A fresh mount reads the file from the disk.
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    ticks = seq_bench_read(t, MNT "/sequential.bin", chunk, CHUNK, FILE_MB * 16L);
    xtest_bench("ext3 sequential read of 64 MiB from the disk, a 4 KiB block", ticks, blocks, 893);
    XT_EXPECT_OK(t, umount(MNT));
}

static void ext3_bench_names(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    XT_ASSERT(t, mkdir(MNT "/names", 0755) == 0);
    unsigned long long ticks = seq_bench_names(MNT "/names", FILES);
    XT_EXPECT(t, ticks != 0);
    XT_EXPECT_OK(t, rmdir(MNT "/names"));
    XT_EXPECT_OK(t, umount(MNT));
    xtest_bench("ext3 create and unlink of an empty file among 10,000", ticks, FILES, 18192);
}

XTEST_SUITE(ext3_bench, XTEST_CASE(ext3_bench_sequential), XTEST_CASE(ext3_bench_names), XTEST_CASE(agree_volume));
