// Benchmarks of JFFS2 on the board's flash: creating an empty file and
// unlinking it, a thousand times, on mtd1 mounted writable.
#include <xtest.h>

#include "../fs_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#define FILES 1000

// Floor 7237 a file beyond the C library's own work in its open, close and
// unlink wrappers (../fs_calls.h), which the benchmark runs alone on the
// board beside the path; left out before, with the user-mode loop's own
// steps (16: the step, test and branch 4, the name's address from the
// index 2, each call's number and arguments in their registers, four for
// the open and two each for the close and the unlink, 8, the descriptor
// tested 2). The create writes two nodes: an inode node of 68
// bytes and a directory entry of 40 bytes and a 5-byte name (48 with its
// padding). Their 8-byte headers hold only the magic, the type and the
// length: the inode node's header CRC is a constant, and the entry's is one
// of 256 by the name's length, looked up with the body CRC's register after
// it (3: the index made, the CRC and the register loaded; the argument ran
// both headers through the CRC, 16 bytes at 52, then loaded the CRC alone,
// 2). The 60- and 32-byte bodies begin with the headers and their CRCs, 12
// bytes as fixed as the header CRC, so the bodies' CRCs go on from the
// register after them, the inode node's a constant: 48 and 20 bytes, and the
// name, 73 bytes at the table CRC's 13 a word (73 x 13 / 4 = 237; the
// argument ran the bodies' CRCs from their first bytes, 97, then on from
// the headers' past 8 bytes, over the header CRC's word, 263). Each node is one write-buffer cycle of the chip, a 16-bit bus
// word costing its load and its store (2 x 58 = 116: 34 words and 24), and
// the cycle's command sequence, the write's step to it and the
// programming switch (2 x 240 = 480), as the flash program benchmark
// counts them (before it itemised the sequence, 176; 232 before it counted
// the switch's argument test and its load's barriers). The unlink writes no
// node on this flash: the entry's header is read back and its valid bit
// cleared in place, and at eviction the inode node's likewise, each a
// 12-byte header read a 32-bit word at a time and stored again (2 x 18 = 36:
// three words read and six bus words stored, a load and a store each; the
// sum was 12) in a cycle of its own (2 x 240 = 480), after the header's
// length is checked against the reference's and its valid bit tested and
// cleared (2 x 10 = 20: the length loaded, both padded and compared 5, the
// bit loaded, tested and branched on 3, cleared and stored 2; left out).
// Each read takes the chip's slot and gives it back as the command set has
// it (2 x 131 = 262: the offset's slot, the part's length and the command
// address made 6; the slot's checked lock taken and released 38; its
// acquisition, the slot tested for a shared chip 3 and its state for status
// mode 3, the status loaded between its barriers 4 and its ready bit tested
// 3; the state tested against array and pointed modes 5; the read-array
// command stored between its barriers 3 and the state stored 2; the release,
// the slot tested unshared and with nothing suspended 6, the switch's
// presence tested 3 and the switch turned off as the slot goes idle 52, and
// the waiters tested 3, as the flash program benchmark prices these steps;
// the argument said 92, a status look of 3 and the command's 3 beside the
// lock and the switch, and counted no state test). The names are found by
// the path walks of open and unlink, each at the floor of a cached
// three-component stat64 less the attributes and their 104-byte copy, which
// neither call makes, and with the system call's entry and exit, which that
// floor, called in the kernel, does not take; close is one more call's entry
// and exit (1380: two walks at 707 - 113 + 64 = 658, and 64; the walks were
// priced with the attributes and without their calls, then at the stat64
// floor's 944, which priced a direct call at each of its reference
// operations, and at 928, whose name copy was priced at 120). The open's
// name is not in the cache: its walk stops at the directory, and the lookup
// under the directory's mutex (priced below) misses, so of that floor's 87
// for the last component's lookup it takes only the hash operation's test
// and the bucket with its empty chain, not the candidate's compare, the
// d_lock pair, the confirmation, the reference and the revalidate test
// (-67: 6, 38, 16, 4, 3), and d_lookup's rename sequence loaded and tested
// for a writer and loaded again and compared (6: 3, 3) around its own
// search of the bucket, which the lock-free lookup's miss does not spare it
// (17: the bucket by the table's rule, as the namei benchmark prices it, its
// chain's head loaded and found empty); the dead directory tested before the new
// entry is made (3); and the new entry's own steps beyond its slab pair and
// initial state, priced below, the parent referenced by reservation, the
// entry linked at the head of the parent's children and the dentry count
// raised (12: 4, 5, 3; the argument priced the open's lookup as that
// floor's hit). Their names are
// longer than that floor's one-byte components: /tmp/b/f0000 holds six
// bytes more than /a/b/c, each loaded, passed by one compare with the
// separator below which the end lies too, and hashed, a multiply-add and
// its shifts, at the scan (2 x 6 x 7 = 84); the lock-free lookups' name
// confirmations compare tmp twice and f0000 once for the unlink (the open's
// misses), two loads, a compare and a branch a byte beyond the first (8 x
// 4 = 32); and the name copy from the caller moves two more 32-bit words,
// each loaded, stored, tested for a zero byte and stepped (2 x 12 = 24;
// the three left out). The path crosses
// two mounts, /tmp and /tmp/b, in each walk, which the stat64 floor's path
// does not: each crossing finds the child mount by the hash of the mount
// and dentry, its bucket loaded and the entry's two fields compared, under
// the mount lock, takes the child's reference and moves the walk's dentry
// reference from the mount point to the mounted root (4 x 96 = 384: the
// hash and bucket 8, the compares 5, the checked lock pair 38, the
// reference 5, the dentry pair 35 at the walk's price, the parent mount's
// reference dropped 5; left out before). The
// dentry and the in-memory inode from their slab caches and back, and the
// open file's record with its descriptor installed and closed, as the ext3
// benchmark prices them, each with its slab pair at the kmalloc pair's floor
// without its size-class search (269: 93, 93 and 83), the inode's record
// taken and given back through the super block's operations, JFFS2's inode
// allocation and free (14: for each the table and its slot loaded 2, the slot
// tested for none 2, the move to CTR, the branch and the return 3, 2 x 7;
// neither callee calls on through a pointer; left out before).
// The directory's entries are a list in ascending name hash, in which an
// unlinked name stays as a placeholder: the names f0000 to f0999 hash in
// rising order, so that the lookup of a new name, its entry's insertion
// and the unlink's search each begin where the directory's last search
// ended, the record there and the one after it: the place loaded, two
// steps of the link and hash loaded, compared and branched on, and the
// place kept (3 x 10 = 30: 1, 8, 1; walking every placeholder from the
// list's head, as the argument had it, is not required). The entry's
// record and the unlink's search take the name's hash from its dentry,
// which the path walk's scan made and the walks' items price; the argument
// had the name hashed twice more, for the record and by the unlink, which
// is not required. The records the nodes need, the
// raw inode and entry buffers, the inode's cache entry, the data node's
// record and the entry's record, each from its slab cache and back at the
// kmalloc pair's floor without its size-class search and without kfree's
// slab-bit test and cache load, as kmem_cache_free is given its cache
// (5 x 30 = 150). The locks
// the steps take, with the
// lock checking of this build: twelve mutexes taken and released at the
// page cache write's price for a pair with the mutex debugging, the
// directory's for the lookup, the new inode's when it is made and when its
// node is written, alloc_sem for each of the create's two reservations,
// the directory's for the entry, alloc_sem, the directory's, the victim's
// and the erase lock for the unlink, the inode's and the erase lock for
// its release (12 x 46 = 552), and thirteen spin locks at the transmit
// floor's price of a checked pair: the erase completion lock at each of the
// two reservations, each of the two records of a written node, each of the
// three wake-up tests of the collector and once at each of the two
// in-place obsoletings, whose counters and the node's leaving its inode's
// chain take one hold before the header is cleared, and the inode cache
// lock for the cache entry's insertion, its removal and the release's two
// state changes (13 x 38 = 494; the locks were left out, and then the
// argument took the erase completion lock a second time at each
// obsoleting, 570).
// The space accounting checked after each change of a block's counters, at
// the two records and the two obsoletings, five counters of the block and
// seven of the mount loaded and added, each sum's total loaded, compared and
// branched on (4 x 28 = 112: the twelve loads 12, the ten adds 10, the two
// totals' loads, compares and branches 6; the item said 24 and counted
// neither the totals' loads nor the branches); the collector's wake test at
// each of the three reservations' end (3 x 10 = 30); the two headers' 27
// words stored and the name copied (30); each reservation's reserve and
// free-space tests and its reference slot (2 x 18 = 36); each node's
// reference stored, pushed on its inode's chain and its length charged to the
// block and the mount (2 x 20 = 40: the position stored and the block's last
// reference moved to it 2, the chain's head loaded, the link and the head
// stored 3, the state's counter chosen, its bits masked, compared and
// branched on 3, the block's and the mount's used and free sizes each loaded,
// changed and stored 12; the item said 12, the four counters alone); each
// obsoleting's length moved from used to dirty or wasted and the state set (2
// x 24 = 48: the reference's state tested for unchecked 3, the block's and
// the mount's used sizes lowered 6, the block tested against nextblock, where
// these nodes lie, 3, the block's and the mount's wasted sizes raised 6, the
// state set 3 and the refiling's own nextblock test 3; the item said 8, less
// than the four counters' changes); and the inode cache's short chains walked
// for the insertion and the removal (2 x 4 = 8). Left out before: the entry
// is removed from the inode cache twice, once by the obsoleting that empties
// the deleted inode's chain and once more by the release, which finds the
// chain empty, the second with its chain walked under the hold of the
// release's last state change (4; the argument gave it a checked lock pair
// of its own, 38, which the removal does not need); each obsoleting unlinks the
// reference from its inode's chain, from the head of the chain of the inode
// its caller knows (2 x 9 = 18: the head compared with the reference 3; the
// link moved past it and the reference's cleared 3; the emptied chain and the
// link count tested 3; the two steps from the reference to the cache entry
// this item counted, 6, are no work when the caller names the inode); the
// unlink compares the record its hash finds with the name, five bytes at two
// loads, a compare and a branch, and its end tested (23: 20 and 3); the
// entry's write first makes sure the name holds no zero byte, on the bytes
// its copy loads: the first four as one word, less 0x01010101, and-ed with
// its complement and tested against 0x80808080, the two constants made 4,
// the three operations and the branch 4, and the fifth byte compared and
// branched on 2 (10; the argument loaded and compared the five bytes one at
// a time, 15); and each erased block's erase
// command cycle, clean marker written and obsoleted again by the first node,
// some 720, shared by the 564 files whose nodes it holds (1). Left out too: a
// node that runs over a 2 KiB boundary of the chip's write buffer takes a
// second cycle, as no cycle crosses one; the nodes lie on 4-byte positions,
// 512 to a buffer, where the inode node's 68 bytes cross from 16 of them and
// the entry's 45 from 11, and the files' nodes pass over them all alike, so a
// file takes 27 / 512 of a cycle (240 x 27 / 512 = 12).
// The tests the steps above must make, left out before: each obsoleting's
// entry, the reference tested for none 2 and its state for stale 4 (the
// word loaded, masked, compared and branched on), its block found from its
// offset and bounded 9 (the offset masked, the block size loaded and
// divided into it, the block count loaded, compared and branched on, the
// block's record made from the table's address, a multiply and an add), and
// the mount's flag of clearing in place loaded and tested 3 (2 x 18 = 36);
// the header's read and its write back, each call's result and its count
// tested by one branch, the count loaded, its difference from the header's
// 12 bytes made and joined with the result by a recording or 4 (2 x 2 x 4 =
// 16), and each node's write likewise against the node's length (2 x 4 =
// 8); each record's place, nextblock loaded and tested for none 3, its
// first free byte made from its offset, the block size and its free size 5
// and compared with the node's position 2, and after the charge its free
// size tested for a full block 2 (2 x 12 = 24); and each header's cycle,
// which follows the read that left the slot in read-array mode, sends the
// status command first, stored between its barriers 3, and stores the
// slot's state 2, where the acquisition from read-array mode makes no
// status load and no ready test, 7 of the cycle's price from a slot in
// status mode, and takes one more compare and branch to find the slot
// ready, 2 (2 x (5 - 7 + 2) = 0): the cycle's price stands. The node-level steps of the create and the unlink beside
// their nodes, left out too: the new inode given JFFS2's operations, its
// inode, file and address-space tables' addresses made into the three slots
// whose stores the initial state prices, the mapping being the one the
// inode holds (6: 2, 2, 2), and the
// directory's modification and change times set from the header's change
// time (5: the time loaded, four stores); the unlink's current time loaded
// (2); its choice of clearing in place, the device and its flags loaded and
// the bit tested and branched on (4); the entry's record made a placeholder,
// its reference and inode number cleared (2); the victim's cache entry
// loaded and tested (3), its type told from a directory's, the mode loaded,
// masked, compared and branched on (4), and its link count lowered (3:
// loaded, lowered, stored); the victim's link count in the VFS set from it
// when it has a cache entry (6: the entry loaded and tested 3, the count
// loaded and the inode loaded 2, the store 1); and the directory's times set
// to the unlink's time on success (6: the result tested 2, four stores).
// The new inode's own steps in JFFS2, left out as well: its record's state
// cleared, the five words of it that nothing below stores, at one zero (6);
// the header's owner from the caller's
// file-system user id and its group from the caller's or, by the
// directory's set-group-id bit, the directory's (6: the credentials and
// both ids loaded 3, the bit loaded, tested and branched on 3; the stores
// are the header's words above); the inode cache entry, its chain pointed
// at itself, its link count 1 and its state, its number the mount's highest
// raised by one and stored back and in the entry, its other words zeroed,
// the entry given to the record and the record's top version 1 (13: 1, 2,
// 2, 3 and 1, 2, 1, 1); and the inode's mode from the header and its three
// times the current whole second, the seconds loaded and the three times'
// two words stored (9: 1, 2 and 6), where its number, link count, owner,
// group, size and blocks are the initial state's above.
// The VFS's own share beyond the walks and records above, left out before:
// the inode mutexes it takes, the directory's around the open's lookup and
// create and the directory's and the victim's for the unlink (3 x 46 = 138,
// priced as the mutexes above); its spin locks at the checked pair's price,
// dentry_tree_lock to link the new dentry among its parent's children,
// dentry_tree_lock and d_lock at each of the two attachments of an inode
// (the lookup's negative entry, hashed under the same hold, and the
// create's), the inode table's lock to list the new inode and to hash it, the file-list
// lock to list the open file and to take it off, the descriptor table's lock
// to allocate the descriptor, to install it and to close it,
// dentry_tree_lock and d_lock for the close's last dentry reference dropped
// and for the unlink's d_delete, whose hold as the sole user's drops the
// last reference too, the inode table's lock at the last inode reference
// and again to unhash the deleted inode (18 x 38 = 684; the argument took
// both locks again for the unlink's last reference, which the d_delete's
// hold covers, and priced a d_lock pair again
// for the flag of the parent's in-kernel watches, which is set under the
// attachment's own d_lock, the inode's lock as its notification marks are
// cleared, which an inode with no marks, its list tested among the
// notification tests below, does not take, and both locks again for the
// looked-up entry's hashing, which its attachment's hold covers); the directory's search permission asked again by the
// lookup of the last component, for the open and for the unlink (2 x 13 =
// 26, as the walk's); the creation check (29: the entry negative 3, the
// directory not dead 3, the create operation present 3, the write arm's
// read-only super block and immutable inode 7, the permission slot's test
// and the mode bits 13 as the walk's search permission); the removal check
// and the unlink's own tests (53: the victim positive 3 and its parent the
// directory 3, write and search permission on the directory 20 as above, the append-only and
// sticky directory 6, the victim's append-only, immutable and swap-file
// flags 3, its type 3, the dead directory 3, the renamed-away flag 3, the
// unlink operation present 3, a mount on the victim 3, the flag again before
// d_delete 3); the open's access check with no mask (33: the inode present
// 3, its type told apart 6, the write arm's mask test 2, the permission
// operation tested 3, the mode bits 9 as the walk's search permission has
// them beyond its slot's test, the append-only, O_NOATIME, lease
// and truncation tests 10); the mount writes begun and ended around the
// create, for the file open for writing until its last close, and around
// the unlink (3 x 15 = 45: the writer count, a plain counter on this one
// processor, raised and lowered 6, the write-hold bit 3, the mount's and
// the super block's read-only flags 6); the new inode's write access taken and given back (10: an
// atomic increment unless negative 6, an atomic decrement 4); the change
// notifications' tests for listeners, of which there are none here: whether
// an inode's event can reach its in-kernel watches or a group's mark is one
// test of its notification mask, which the watches mark with a bit of their
// own and a mark, never of an empty mask, with its bits, and whether a
// watching parent hears it one test of the two flags in the dentry's word,
// so the open's IN_OPEN and the close's IN_CLOSE_WRITE take both, the
// create's IN_CREATE on the directory and the unlink's IN_ATTRIB on the
// victim's link count the mask's alone, d_delete's IN_DELETE the flags'
// alone, and the final release the victim's mask for its IN_DELETE_SELF and
// its marks, and its mark list once more as the inode is destroyed (9 x 3 =
// 27: a load, a test and a branch each; the argument priced the four calls
// of a hook, 19 tests, where its functions' tests of one word are one); the
// initial state of the dentry and of
// the inode beyond the 20 stores the slab pairs above were priced with: the
// dentry's 30 (10: its count, flags, lock with its checking words 5,
// inode, parent, super block, operations, private data and mount count 13,
// five empty lists 10, the name's pointer, length, hash and bytes 7), the
// inode's 62 (42: its super block, block size, flags, count, links, owner,
// group, writer count, 64-bit size, blocks, bytes, generation, device,
// special pointer, dirtied time and private data 18, the three operation
// tables 3, i_lock 5, i_mutex with its debugging words 10, i_alloc_sem 6,
// the mapping's host, flags, allocation mask, backing device and pointer 5,
// its in-use and super-block lists, the total count, its number and state
// 15); and the share of the erases the dirtied blocks take: a 65536-byte
// block holds the two nodes of some 564 files, and once all are obsolete it
// is erased and read back for 0xFF, 16384 words loaded and tested at 2 each
// (32768 / 564 = 58). Left out before, release work the interface
// requires: the open file's record is freed only after a grace period, its
// head queued behind the others and its function run from the batch (23,
// as the fork benchmark prices a record freed so), the RCU softirq's pass
// that runs it, at most ten callbacks a pass, at its fixed steps as the
// fork benchmark itemises them (178 / 10 = 17), and the record's slab steps
// that its free after the grace period forces (23: a tick's pass frees the
// records of the files made since the one before, at most 138 at the
// floor, some 7240 a file against the tick's 10^6 instructions, and only
// those in the slot's current slab, at most its 25 of 160 bytes on one
// page, take the fast free, so at least 113 of 138 take the slow free, 22
// each as the ext3 write's floor prices its bios', 22 x 113 / 138 = 18; and
// the tick's 138 takes, at most 25 from each slab the slot holds, change
// the slot's slab at least 5 times, each from the partial list with the
// slab that leaves the slot full put on it at its first slow free, 150 x 5
// / 138 = 5, as the fork benchmark prices the task record's; no slab need
// be left empty and made anew); the deleted inode's last
// steps: taken off its state and super-block lists, the being-freed state
// set and the total count lowered (12: two unlinks 8, the state 2, the
// count 2), its empty mapping's truncation tested (3), clear_inode's buffer
// release tested, its three traps, the writeback bit, the device-node tests
// and the cleared state (20: 3, 9, 3, 3, 2), its unhashing from its chain
// (4), the waiters on its state woken, a barrier, the bit's queue found by
// hashing the word's address, and found empty (10: 1, 6, 3), and the traps
// on its state and buffers before it is destroyed (6); and the new inode's
// number hashed into the inode table and the inode linked at its chain's
// head (10: the hash 6, the link 4). The open file's record beyond its slab
// pair, left out before: its making, the open-file count tested against
// file-max (4), its 152 bytes zeroed, three whole 32-byte lines by a line
// zeroing each and the 14 other words by a store each, the bounds worked
// out (20: 3, 14, 3), the open-file counter raised (3), the caller's
// credentials referenced and stored (5), its list link pointed at itself,
// its count set and its epoll list made empty (6), and its owner lock and
// f_lock made with their checking words (10, as the dentry's lock above);
// the descriptor's reservation, the candidate the larger of the start and
// the hint and tested against the table's size (6), the open bitmap's first
// clear bit, its word loaded and inverted and the leading zeros counted and
// added (5), the growth's tests of the limit and the table's size (5), the
// hint moved (3), the open bit set and the close-on-exec bit cleared (6),
// the slot tested empty (3), and tested again as the file is installed (3),
// which replace the 10 the slot's store and clearing were priced at above
// (-10); the close, the slot loaded, its bounds and its file tested (7),
// emptied (1), both bits cleared (6) and the hint lowered (3), then the
// file's count and flush operation tested, its POSIX locks' list tested and
// its count dropped (14); the last release, its epoll list, record locks,
// FASYNC flag, release operation, character device and the operations'
// module tested (16: 3, 3, 2, 3, 3, 2), the owner's pid dropped (2), the
// record taken off its list (4) after its write mode is tested (2), its path
// cleared (2), the open-file counter lowered (3), the mount's reference
// dropped (5), and the credentials dropped by the deferred free (5).
// Left out before, the open file's own set-up as the open binds it to the
// new entry: its flags stored and its mode made from them with the seek
// and positional bits (5: 1, 4); the mode's write bit tested and the inode
// told from a special file, its type taken from the mode and tested
// against the four special types (8: 2, 6); the mapping, the 64-bit
// position and the path stored (6: 2, 2, 2); the inode's file operations
// stored, tested and their owner module tested, none for a built-in file
// system (7: 2, 2, 3); the record listed on the super block's open files,
// the list found from the inode, unlinked from itself and linked at the
// list's head (11: 2, 4, 5); the callback tested and the open slot
// loaded, tested and called, whose generic open finds O_LARGEFILE set,
// and its result tested (13: 2, 3, 2, 3, 1, 2); the creation flags
// cleared and the read-ahead state made from the mapping's device, its
// page count loaded and stored, its other word cleared and its previous
// position set to -1 (11: 3, 2, 2, 1, 3); and O_DIRECT tested (2). The
// dentry-cache work beside its locks, left out as well: the looked-up
// entry hashed, its bucket found from the parent and the name's hash and
// the entry linked at the bucket's head (16: 8, 8); the created inode put
// on the new entry's alias list and stored in it (6: 5, 1); and d_delete's
// detachment, the entry taken off the inode's alias list and its inode
// cleared (5: 4, 1). The release's two state changes of the inode cache
// entry beside their lock, left out too: the state stored and the waiters'
// queue tested empty (2 x 4 = 8: 1, 3).
// Left out before, the calls the interface routes through pointers, each
// at its least: the pointer's loads, the move to CTR, the branch and the
// return. The file system's operations: the lookup of the missing name
// (5), the create and the unlink, whose slots the checks above load and
// test (2 x 3 = 6), the super block's inode allocation, the hook of the
// inode's clearing and the inode's freeing (3 x 5 = 15); the flash's
// operations, the two node writes, the two header reads and the two header
// writes, each its device and slot loaded (6 x 5 = 30); and the board's
// programming switch at each of the ten turns, its presence test counted
// above (10 x 3 = 30). The frames these need, the link register kept and
// the stack pointer moved and both undone, where the callee makes a
// further such call: the open's and the unlink's system calls, reached
// from the call table, the create, the unlink and the clearing hook, and
// the chip's six read and write operations, which turn the switch (11 x 6
// = 66).
//
// As built, some 10100 a file (by function, over a profile of 500 files,
// which counts the chip's device accesses more than once, some 360 more):
// the VFS's path walks, dentries, inodes, open files and descriptors some
// 4300; JFFS2's reservations, records, obsoleting, CRCs and inode cache some
// 2960, the create's node writes, their records and the entry's filing, the
// new inode's cache entry, the unlink's node-level step and the evicted
// inode's release in line in their callers, a retried write's new version
// out of line, and no test kept in a condition field across a call; the chip's program and read cycles some 1950 (2310 in the
// profile), of which the board's programming switch, turned on and off under
// its checked lock with interrupts off at each of the four cycles and off
// again after each of the two reads, some 560, 56 a call; the mutexes with
// their debugging are taken in line in these; the slab caches some 370; the
// three system calls' entries and exits some 370; and the deferred frees and
// the rest some 140. The cycles take the window's 16-bit form, with no test
// of a modelled bus or of the bank width at each access, and a read inside
// the first slot or a write of one buffer's worth is one cycle in line with
// no slot split or loop, one of one or two vectors from an even offset (the
// node writes and the obsoleting's header, which takes it in the byte write
// too) with its words stored from each vector in turn, no cursor kept, and
// runs below 64 words stored in line; on this unbuffered mount JFFS2's
// store, fetch and vector write are a test and the partition's call in
// their callers, the write buffer's paths out of line. The directory keeps a
// hint where its last search ended, so that the three searches of the entry
// list take a few steps each.
static void jffs2_bench_create_unlink(struct xtest *t) {
    mkdir("/tmp/b", 0755);
    XT_ASSERT(t, mount("mtd1", "/tmp/b", "jffs2", 0, NULL) == 0);
    sleep(2); // the collector checks the image's inodes first
    // The names are made before the loop, which times only the calls.
    static char names[FILES][16];
    for (int i = 0; i < FILES; i++)
        snprintf(names[i], sizeof(names[i]), "/tmp/b/f%04d", i);
    unsigned long long t0 = xtest_tb();
    for (int i = 0; i < FILES; i++) {
        int fd = open(names[i], O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            break;
        close(fd);
        unlink(names[i]);
    }
    unsigned long long ticks = xtest_tb() - t0;
    struct stat st;
    XT_EXPECT_ERRNO(t, stat("/tmp/b/f0999", &st), ENOENT);
    XT_EXPECT_OK(t, umount("/tmp/b"));
    unsigned long lib = fs_create_alone(t, "/tmp/lib0");
    printf("jffs2_bench: the C library's open, close and unlink wrappers alone: %lu "
           "instructions a file\n", lib);
    xtest_bench("JFFS2 create and unlink of an empty file, a file", ticks, FILES, 7237 + lib);
}

XTEST_SUITE(jffs2_bench, XTEST_CASE(jffs2_bench_create_unlink));
