// Cost of one fork of a small user process, the child's exit and the
// parent's wait, from the parent's call to fork until wait4 has reaped the
// child, the child's run and the switches included.
//
// Floor 7866 a round. The fork: the task record from its slab with its
// free (30, the kmalloc pair's floor without its size class and cache pick
// and without kfree's slab-bit test and cache load, as kmem_cache_free is
// given its cache) and the two-page
// stack through the buddy lists with its free, an order-1 block found on its
// list and freed beside a buddy in use (248: the page allocator's order-3
// tests that do not depend on the order 57; the watermark check for order 1,
// order 0's 12 and its one order step 7, 19; the take under the zone lock
// with interrupts off and the lock checks 41, the order's list loaded and
// tested 3, the head unlinked 4, its buddy mark and order cleared 3 and the
// order's free count lowered 3, 54; the two pages' new-page checks, 2 x 14 =
// 28, as order 0's; at the free the two pages' checks, 2 x 15 = 30, as order
// 0's, and under the zone lock 41 the buddy's page found by the frame
// number's bit 4 and tested free at order 1 4, the block linked at its
// list's head 4, marked free with its order 4 and the order's free count
// raised 3, 60), the copy of the 1.5 KB record and the
// stack record, 64 bytes a step by one load-multiple and one
// store-multiple at displacements from the two addresses, with no cursor
// or loop, twenty-six steps, the record's last one its tail's words (52),
// the child's start times: the time base read and
// scaled 17, its boot-time form in 64 bits 4, the three stores 9 (30),
// fresh credentials (120), the descriptor table copied (137: the record's slab
// pair 30, the old table's lock taken and released with the lock checks
// around the count and the copy 38, the bitmaps and the count 20, three
// descriptors copied with their references 45, the table's fields 4), the
// file-system
// context copied (64: its slab pair 30, the two paths' dentry and mount
// references by atomic increments 20, its reader-writer lock held for
// reading, whose reader checks only the magic: the constant made 2 and the
// magic loaded, compared and branched on at the take and at the release
// 2 x 3, 8; the mask and fields 6), a signal-handler record (75: the
// clone flag tested 2; from its slab, whose constructor made its lock and
// queue, with its free at the release, 30, the kmalloc pair's floor without its
// size class; its count set 2 and the child's pointer stored 1; its 64 actions,
// 1280 bytes,
// copied as the task record is, twenty load-multiple and store-multiple
// pairs of 64 bytes at displacements, 20 x 2 = 40; the reference's drop and the
// signalfd test at the release are that item's), and a zeroed group record
// (96: the thread and namespace flags tested 4; from its slab, with its
// free at the release, 30, the kmalloc pair's floor without its size class; its
// 552 bytes zeroed,
// seventeen line clears with the loop's steps and the 8-byte tail 25; the
// count and the live count set 3; the child-exit queue's lock made valid
// and free with its name and its list emptied 9; the signal target 1; the
// shared pending list emptied 2; the memory-kill adjustment loaded and
// stored 3; the CPU totals' lock made valid with its name 7, the timer list
// and the three CPU-timer lists emptied 8 and the CPU limit loaded and
// tested against none 3, 18; the child's pointer stored 1; the limits, the
// tty and the interval timer are items of their own below),
// the address space: its record (112: from its slab, with its free at the
// deferred free below, 30, the kmalloc pair's floor without its size class; the
// parent's 480
// bytes copied, 64 a step by one load-multiple and one store-multiple at
// displacements, the last step the 32-byte tail, 8 x 2 = 16; then the fields a new space must
// not keep: its user and structural counts 3, its semaphore's count
// cleared, its wait lock made valid and free with its name and its
// waiters' list emptied 10, the swap-list and deferred-free links emptied
// 4, the dump flags from the parent's masked and the dump state cleared 5,
// the table count and the two resident counts cleared 3, the page-table
// lock made valid and free with its name 7, the search start and the
// free-gap cache 4, the asynchronous-I/O lock made valid 7 and its list
// emptied 2, the swap token's three fields 3, the context number none and
// the active count 3, the program-file link loaded and found none 3; the
// copy's mapping list, last mapping, count, tree and locked count cleared
// 6; after the copy, the resident and size high-water marks 6), a page
// directory (8: one of the
// freed directories kept all zero, since the teardown that freed each
// table cleared its entry, taken with interrupts saved and restored 3, the
// count of kept ones loaded, tested, lowered and stored 4 and the slot
// loaded 1; it is kept again at the deferred free below), both address spaces' semaphores taken for writing and
// released with lock checking (2 x 96 = 192: each operation's wait lock pair
// with interrupts saved and restored and the lock checks 41, as the
// scheduler's floor prices the runqueue lock's, and the count and owner 7),
// three mappings
// copied and linked, each anonymous with its anon_vma (3 x 113 = 339: the
// walk's step with the no-copy flag tested 4; the record from its slab,
// with its free at the exit, 30, the kmalloc pair's floor without its size
// class; its 88 bytes
// moved by two load-multiple and store-multiple pairs with their
// addresses 6; the locked flag cleared, the space stored and the links
// cleared 6; appended to the list, the previous record's link or the
// list's head and its own 4; its anon_vma loaded and tested 2, that
// record's lock taken and released with the lock checks 38 and the mapping
// appended to its list 5; the file tested 2; counted 3; the open
// operation looked for 4; its node in the tree, which is built once from
// the list, its colour and two children stored and its parent set in them
// 9), the commit charge of the three accountable
// ones, each charged on its own, and its return at exit (118: the
// accountable test of each 9; each charge 32, its pages from the bounds 3,
// the administrator capability tested in the current credentials 3, the
// pages added to the 64-bit committed count 6, the policy loaded and found
// neither always-admit nor strict 5, the heuristic's free estimate, the
// file and reclaimable-slab counters and the free swap slots taken at none
// when negative, summed, less a 32nd without the capability, against the
// pages with its branch 15, 3 x 32 = 96; the callers' tests 6; the return
// of the three in one 64-bit subtraction at the exit, the count's address
// made 1, its two words loaded 2, subtracted with the borrow 2 and stored
// 2, 7), their page table, one for the
// three, which lie in one 2 MB span, taken from the tables kept for the
// next one (18: a user table is freed only when no mapping covers its span,
// with every entry cleared, so a freed one waits all zero, as the directory
// does: the kept count loaded, tested, lowered and stored 4 and the table
// loaded 2 with interrupts saved and restored 2, its page's zone found from
// its address 4 and the zone's and the global page-table counts raised 6),
// each mapping's walk to its entries (3 x 34 = 102: its
// tables-copied test on the anon_vma its link loaded 2; its bounds loaded 2;
// its span's end made from the start and bounded by the mapping's end 5; the
// parent's directory loaded, the entry's index made and the entry loaded 3,
// tested bad and present with their branches 4; the child's entry at the same
// index loaded and tested present 3; both tables' addresses from the two
// entries and the first entry's place in each 7; the pass's counts of file and
// anonymous pages added to the child's two 6; the step to the span's end
// compared with the mapping's end with its branch 2), its one entry (3 x 43 =
// 129: the entry's two words loaded 2, tested empty 2 and present 2; the
// mapping's copy-on-write test, shared and may-write, 3; the write bits
// cleared and the parent's entry stored 2, the copy's made from it; the
// accessed bit cleared in the copy 1; the normal page: the frame number from
// the entry 1, bounded by the frames' count loaded with its address 3, its
// page record's address made 2, the raw-frame flags tested 2; the reference
// taken and the map count raised by atomic increments 2 x 4 = 8; the page's
// anonymous mark loaded and tested 3 and its count raised 1; the copy stored,
// high word, eieio and low word 3; the progress count raised by 8 and tested
// against 32 with its branch 3; the two entry pointers and the address stepped
// and the address against the end with its branch 5), both page-table locks
// taken and released around their copy with the lock checks, once for the
// three (76:
// 2 x 38), the register frame (60), a pid (182: its record from its slab, with
// its free after the grace period, 30, the kmalloc pair's floor without its
// size class; its
// number: the last one loaded and the next made and bounded 5, its
// bitmap's page and free count loaded and tested 6, its bit set by
// reservation with the word and the mask made and the old bit tested 10,
// the free count lowered by an atomic decrement 4, the last number moved
// on by compare-and-swap 7; the record's count, level, number and
// namespace stored and its three task lists' heads cleared 9; the number
// hashed with its namespace and its chain's head found 6, and, under the
// pid lock with interrupts saved and restored and the lock checks 41, the
// node put at the chain's head for lock-free readers 6; at the release,
// under the same lock 41, the node unlinked 5, the bit cleared by
// reservation with the word and the mask made 8 and the free count raised
// by an atomic increment 4)
// and the links into the tree (138: the task-list lock taken for writing
// and released with interrupts off and the lock checks 25, a reader-writer
// lock's writer pair, which keeps no held count (interrupts off 1; the
// magic, owner and processor loaded 3, the magic against its constant by
// two immediates 2, owner and processor found both -1 and joined with it
// into one test with one branch 3; the zero made and owner and processor
// recorded 3; at the release the magic, processor and owner loaded 3, the
// magic's two immediates 2, the owner against the current task 1, two ors
// and one branch 3; the -1 made and owner and processor cleared 3;
// interrupts on 1); the CPU mask
// and its count copied 4; the clone flags tested for the parent, the
// parent and its exec generation stored 6; under the parent's signal lock
// with its checks 38, its pending state worked out again 10 and tested 2
// and the thread flag tested 2; the child appended to its parent's
// children 5, its trace flags cleared and its report parent stored 2; as a
// group leader, the namespace's reaper test 4 and the leader's number
// stored 1, the group and session links, each the group's or session's
// pid loaded from the parent, stored in the link and the node put at the
// head of that pid's list, 2 x 8 = 16, the child appended to the task list
// for lock-free readers 6 and the process count raised 3; its own pid's
// link 8, the task count 3 and the fork count 3), the wake-up at the wake-up half of
// the scheduler's floor on the time base (294: of its hand-over's 710, the
// wake-up's items with its clock read 294, the schedule's with its clock read
// and the register switch 416). The child's return to user
// mode and its exit call (150), and its fault on the code page: an
// anonymous page the loader wrote, whose entry fork copies without its
// accessed bit, so that the child's first fetch finds it old and takes the
// fault that makes it young (350: the zero-page read's floor from user mode, with the
// present entry made accessed in place of the zero-page entry it builds,
// -5 + 5). The exit: its address space released and torn down
// (733: the release notification's robust-list, priority-inheritance,
// vfork and thread-id tests 8; mmap_sem taken for reading and released
// with lock checking, as the write pair above 96; the core-dump state
// tested 2, the structural count raised 5, the space tested as the active
// one 2, and the task's space cleared under its task lock with the lock
// checks 38; the user count dropped and tested 5, the asynchronous-I/O
// list 3 and the locked pages 2 found empty, the LRU's pending batch
// tested 4 and the teardown batch started 6; the unmapping pass over the three
// mappings, 3 x 21 = 63, each one's next link and bound tested 3, its range
// clamped 4, its accountable flag tested and its pages added to the commit's
// return 4, its 2 MB span's directory entry loaded and tested none and bad 6,
// its table's address and the first entry's place made 4; the page-table lock
// taken and released with its checks once for the pass 38; the three entries,
// 3 x 68 = 204, each one's unmapping 28 (the budget lowered by a page's 4096
// and tested 3, the two words loaded and tested empty and present 6, the
// normal page: the frame number, bounded by the frames' count loaded with its
// address, its page record's address made and the raw-frame flags tested 8,
// the details tested 1, the low word cleared 1 and the flush noted 1, the
// anonymous mark loaded and tested 3 and its count lowered 1, the entry
// pointer and the address stepped and the address against the end with its
// branch 4) and its page taken off its reverse map with its reference 40, as
// the user-mode fork's floor prices a page; the counters' changes added to the
// space's two after each table, 3 x 6 = 18; the links pass, 3 x 50 = 150,
// each mapping's anon_vma, file and span tested 6, the anon_vma's lock
// taken and released with its checks 38, the mapping unlinked 4 and the
// list found still holding the parent's 2; the span's table freed 29, its
// directory entry cleared with the flush noted 3, its page kept for the
// next table 23 (the kernel space tested 2, interrupts saved and restored
// 2, the kept count loaded and compared with its bound 3, the page's
// reference count loaded and tested 3, the table stored in its slot and
// the count stepped and stored 3, its page's zone found 4 and the zone's
// and the global page-table counts lowered 6), the table count 3;
// the batch finished with the space's flush 20, the flag tested 2, the
// space's context number loaded and tested 4, its translations
// invalidated with the synchronisation 14; the records freed, their
// close operation looked for and their file tested, 3 x 6 = 18, their
// slab frees counted with their allocation; the space's fields reset and
// its table count tested 6; the executable-file link 3, the swap list 3,
// the swap token 3 and the format's module reference 2 found empty; the
// structural count dropped and tested 5, the record's free deferred to
// the thread below), the descriptor table, the file-system context and the
// processor state released (231: the descriptor table taken from the
// task under its task lock with the lock checks 38, its count dropped and
// tested 6, its open-descriptor words walked, their count made from the
// table's size 2, the one word loaded and tested for none 3 and the step
// to the next with the loop's test 3, 8, three descriptors closed with
// their references, each as filp_close asks: the slot of the word's
// highest open bit made from its count of leading zeros 3, that bit
// cleared in the word, which is tested for more 3, the file loaded and
// tested for none 3, the operations and their flush slot loaded and
// tested 6, the path's entry, its inode and its lock list loaded and
// tested 5, the reference lowered in a reservation loop unless one or
// below, where the count's zero report and the last reference's release
// go on, 6, 3 x 26 = 78, and the reschedule flag tested between them, 2 x
// 3 = 6; the file-system context
// taken from the task under its task lock 38 and its own writer pair 23,
// as the task-list lock's without the interrupt state, its users dropped
// and tested 4, its two paths released 20; the processor state 10; the two
// records' slab frees are counted with their allocations at the copy, and
// the descriptor arrays' free with the records a grace period defers
// below), the hand-over of children and the
// parent's report (163: the hand-over, 35, under the task-list lock taken for
// writing and released with interrupts off and the lock checks 25, as at the
// links, the thread list found holding the task alone and the namespace's
// reaper compared 6, the children and the dead lists found empty 4; the
// report, 128, under the task-list lock again 25, the process group's orphaning test, the task's and
// its parent's groups loaded and found the same 7, the death signal found
// SIGCHLD 2, the detached, single-thread and tracer tests 8, the report's
// state checks 6 and its parent loaded 1, under the parent's handlers' lock
// with interrupts off and the lock checks 41, as the scheduler's floor prices
// a wait-queue lock's pair, SIGCHLD's action loaded and its handler and
// no-wait flag tested 6, and the send: the live-dump and job-control tests 6,
// the two blocked masks 4, the handler loaded and found the default of a
// signal ignored by default 9 and the unkillable and trace-event tests 4, so
// that the signal is dropped and the report's siginfo, which only a queued
// signal uses, need not be built; the exit phase stored, the group-exit waiter
// and the reap tested 9; the parent's wake-up is priced below), the last
// switch at the schedule half of the scheduler's floor on the time base
// (416). The wait: its loop and queue (209: the call's options tested 3 and
// the request's kind, options, status and usage addresses and error stored 6;
// the queue entry's function, waiter and flags 4, added to the parent's
// child-exit queue under its lock with interrupts off and the lock checks 41,
// as the scheduler's floor prices a wait-queue lock's pair, and linked 4; the
// first pass, before the child's report, 60: the error set 2, the wanted pid's
// kind, record and task list tested 7, the state set with its barrier 3, the
// task-list lock taken for reading and released 8, as the file-system
// context's reader pair above, the
// one child found on the list and tested not detached 6, its pid against the
// wanted one 3 and the clone-kind options against its exit signal 5, its trace
// flag 2, its exit phase tested twice 4, the error cleared 2, the stop and
// continue tests 5, the list's end, the thread loop and the result 7, the
// error and the no-hang option 3, the pending-signal test 3; the second pass,
// after the wake-up, 42: the error, the kind and the state 12, the lock 8,
// the child found 6, its pid and options 8, its trace flag and its zombie and
// group-leader tests 8; then the state back to running 2, the entry taken off
// the queue under its lock 41 and unlinked 4, and the result returned 2), the
// usage sums and the release (342: the sums, 174, the wait's options tested 4,
// the exit phase claimed by compare-and-swap 7, the tracer and detached tests
// 5, the parent's and the child's group records loaded 4, the group's two
// times and the child's own over its one thread summed in 64 bits 12, under
// the parent's handlers' lock with interrupts off and the lock checks 41 the
// two times, each the parent's, the group's children's and the new sum in 64
// bits, 2 x 10 = 20, the guest time's three 64-bit terms 12, the four fault
// and switch counts of three terms each 4 x 7 = 28, the two block counts of
// two 2 x 5 = 10 and the larger high-water mark against the parent's 6, the
// pid's number at the waiter's level 8 and the uid 3, the usage, status and
// information tests 6, the group-exit flag and the status 4, the result 2 and
// the tracer test 2; the release, 168, /proc's entries flushed 13, none of
// the child's directories being cached (nothing looked it up), known from a
// mark kept where such directories are made and freed, off this road,
// without the number's name made or looked up (the pid
// loaded and tested with its branch 3, its level 3, the count loaded with its
// address 2 and the pid's number 1, the two found none and not the
// namespace's first process, joined, with one branch 4), under the task-list lock for
// writing with interrupts off and the lock checks 25 the trace and phase
// checks 4 and, under the handlers' lock with its checks 38, the group's live
// count dropped and tested 6, the task count lowered 3, the three pid links
// each taken off its list 5 and the pid's lists tested for none 6, 3 x 11 = 33
// (the task's own pid's free is counted with the pid; the group's and the
// session's stay the parent's), the process list unlinked and its count
// lowered 7, the thread and child links unlinked 10, the group and handler
// pointers cleared 2, the handlers' reference dropped and tested 6 and the
// signalfd test 3, the pending flag cleared 4, the runqueue lock found free 3,
// the spare queue record exchanged and found none 5, the leader test 4 and
// the zap test 2; the group record's free and the architecture's empty hook
// are direct calls, which price nothing),
// the record's put after the
// grace period (83: its head queued for the grace period at the release and,
// from the batch, its function called, as the three other records' below, 41;
// its reference dropped by an atomic decrement and tested at
// the dead task's last switch and here, 2 x 6 = 12; the free's three
// state warnings tested 6; the three credential links loaded and cleared
// 6, the two credentials' references dropped and tested 2 x 6 = 12 and the
// keyring swap found none 2; the profiler's hook found none 4; the stack's
// and the record's frees are counted with their allocations above), and
// the three other records the system frees only after a grace period, the
// pid's creation reference, the descriptor arrays and the credentials, each
// queued behind the task record's in the same grace period (3 x 41 = 123: the head's function and link stored 2,
// interrupts saved and restored 2, the finished and started grace periods
// caught up with, the queue's completed and grace-period numbers each loaded
// and compared with the state's with its branch, 2 x 4 = 8, the head appended
// at the queue's tail 3, the count raised 2 and the grace period tested 4, the
// raised count against the count at the last forcing check plus the high mark,
// the two loaded and the mark's address made 3, their sum 1, the compare and
// the branch 2, 6, the next forcing time and the jiffies loaded with the
// jiffies' address made 3 and their difference's sign tested with its branch
// 3, 6; from the batch, the next head taken, the function loaded, called and
// returned 8), the passes of the RCU softirq that run them, from its
// thread, each running at most the batch limit of ten callbacks, so that
// the round's four take at least two fifths of a pass's fixed steps (2 x
// 178 / 5 = 71: the thread's loop 59, the pending bit tested 3, interrupts
// off 1, the running bit tested 3 and set 2, the pending bit cleared 3,
// the bottom halves disabled 3, interrupts on 1, the handler called with
// its slot and returned 5, the bottom-half quiescent state noted, the
// completed number copied and the passed flag set 5, interrupts off 1, the
// running bit cleared 3, the bottom halves enabled 25 (the count less 0xff
// 3, tested out of interrupt 2, the pending mask, which holds the batch's
// raise again, tested 3, the pending run with interrupts saved and
// restored 3, its preemption setting tested 3 and the one pending bit's
// thread found running 9, the last 1 taken off and stored 2), interrupts
// on 1 and the reschedule offer's flag tested 3; the handler's frame,
// the link and three registers kept across the callbacks' calls 8, the
// frame's update, the link moved and stored, the registers by one
// store-multiple and one load-multiple, the link reloaded and moved back
// and the frame given back; the sched flavour 75, its data's address 2, the online warning's flag 3, the
// forcing time against the jiffies 6, the finished and started grace
// periods' numbers each compared with the data's 2 x 4 = 8, the quiescent
// state's pending and passed flags 4, the grace period found in progress 4,
// the done segment detached with interrupts off and on 13 (the head and the
// done tail loaded 2, the head moved past the done ones and their last
// link cleared 4, the wait tail compared with the done tail 3, which
// settles the three later tails, since the tails are ordered and the wait
// segment holds the last tick's callbacks at every pass, the done tail set
// to the head 2, interrupts 2), and the batch's end
// with interrupts off and on 35 (the count run taken from the length 3, the
// rest put back in front 8: found 2, linked ahead of the queue 2, the done
// tail set to the rest's last link 1, the wait tail tested for the head 3,
// which settles the later two as at the detach; the limit against the unlimited one 4, the length tested empty 2
// and its fall against the check length 6, the done segment found still
// holding callbacks 2, the softirq raised again with its thread found
// running 8, interrupts 2); the bh flavour with nothing queued 36, its
// data's address 2, the online flag 3, the forcing time 6, the two numbers
// 8, the flags 4, no callback behind the done segment 4, and the empty
// done segment's run 9: the done tail found at the head 3, the length zero
// 3, the check length cleared and the forcing snapshot taken 3), the
// task records' slab steps that their frees after the grace period force
// (34: a tick's pass frees the records of the rounds since the one before,
// at most 124 at the floor, some 8060 a round against the tick's 10^6
// instructions at one a nanosecond, and only those in the slot's current
// slab, at most its ten of 1584 bytes on four pages, take the fast free,
// the pass making no allocation, so at least 114 of 124 take the slow free
// onto their slab's own list under its bit lock, 22 each as the ext3
// write's floor prices its bios', 22 x 114 / 124 = 20; and the tick's 124
// takes, at most ten from each slab the slot holds, change the slot's slab
// at least 12 times, each at the least from the partial list, which the
// rules try before they make a slab, and each slab so taken leaves the
// slot full and goes on the partial list at its first slow free, as the
// ext3 write's floor prices its bios' slabs, 150 x 12 / 124 = 14: the
// change 104, the put on the partial list 46; no slab need be left empty
// and made anew, since the slabs a pass leaves partly freed take the next
// ticks' records in their free slots), the deferred address-space free (100: the record queued
// with interrupts saved and restored, appended at the queue's tail and the
// thread tested 8; the thread's loop, its state set, the stop request and
// the queue tested, the record taken off with interrupts off and its state
// back to running 15, then the same tests once
// more on the empty queue before it sleeps 7; the kernel space tested 2;
// the directory kept: the table count tested, interrupts saved and
// restored, the count of kept ones loaded, tested, raised and stored and
// the slot stored 10; the context number given back under the context
// lock with interrupts saved and restored and the lock checks 41, the
// number tested before and under the lock 4, the active count tested 2, its bit cleared
// with the word and the mask made 5, the owner and the number cleared 3,
// the free count raised 3; the record's slab free is counted with its
// allocation in the record's pair above) with the
// wake-up of the thread that does it, the parent's switch to it at its wait
// and its switch to the child (294 + 2 x 416): the round switches three
// times, the parent to the thread, the thread to the child and the child's
// last switch back to the parent, priced above. The thread is woken as the
// child's space is dropped after that last switch, in the parent, and placed
// at the queue's floor, the parent's virtual time, so it does not preempt
// it; at the wait it is picked before the child, whose time, the parent's
// at the fork, is later than the parent's at that wake-up. The thread has
// no space of its own and borrows the parent's at the first of those
// switches, whose structural count is raised for it there and dropped in
// the incoming half of the thread's switch to the child, which the
// scheduler's floor, between threads that lend no space, leaves out (10:
// an atomic increment 5 and an atomic decrement tested for the last 5, as
// the exit's pair above). The thread, woken at the last round's exit, is
// still queued when the child is forked and woken, where the items above
// price the scheduler floor's empty tree (24: the fork placement's charge
// and the child's wake-up's each find the thread leftmost and compare its
// virtual time with the running one's, its two words loaded, the signed
// 64-bit difference and its branch, 2 x 5 = 10, as the scheduler floor's
// switch charge prices a queued entity; the child's insertion one step
// below the thread, 12, the child's and the node's virtual times loaded 4,
// compared by the signed 64-bit difference with its branch 3, the right
// link's address made, loaded and tested 3, the black parent's colour
// tested 3 and the leftmost cache not stored -1; the pick at the wait of a
// leftmost whose right child is the child, which takes its place, its
// parent-and-colour word stored black with no parent 2 beyond the lone
// node's removal, its successor found by the child's empty left link as
// the lone node's by its empty parent). Last, the
// steps the items above leave out: the child's fields the copy must not
// keep, reset after it (100: some 85 stores of zeros, constants and list
// heads, with the 15 constants and addresses made), the lock records of its
// task lock and priority-inheritance lock made valid and free with their
// names (14), its scheduling state (223: the fair entity with its run-delay
// statistics cleared, 84 words by some eleven cache lines zeroed one
// instruction each and the part lines by words 25, its list heads, tree
// node and wake-up average 6, the waking state, priority and class 6; the
// fork placement under the runqueue lock with interrupts saved and the
// lock checks 40, the clock read from the time base into the runqueue's 25 and
// the parent's run time charged 47, as the scheduler's floor on the time base
// reads and charges (the running entity and the zero test 6, the run time,
// the weight's test against nice 0's, the virtual time, the leftmost entity
// found none (the thread, found, above) and the queue's floor raised 25, the longest charge, the
// queue's total run time, the next start and the group's CPU-timer test 16),
// the creator's entity found and its virtual time taken as the child's 2, the
// child placed one virtual slice after the queue's floor 56 (the start-debit
// feature loaded with its address and tested 4; the slice: the queue's count
// loaded, the child's queued mark tested and the one it adds 4, against the
// latency number loaded with its address, with its branch 4, the latency
// loaded with its address 2, the temporary load, the queue's and the child's
// weights summed 3, its inverse 1 + (all ones less half the weight) / (the
// weight + 1) made with one division 6, the period times the weight in 64 bits
// 2, its high word tested 2, above 2^32 as the 20 ms latency times 1024 is,
// 2^15 added with its carry 2, shifted down 16 across the two words 3, times
// the inverse, three products and the carrying sum 4, 2^15 added 2 and shifted
// again 3, bounded to 0x7fffffff 4; the child's weight against 1024 for the
// virtual form, with its branch 2; the queue's floor loaded and the slice
// added in 64 bits 4; the child's time raised to it only forward, the signed
// 64-bit difference with its branch 3 and the two words stored 2), and the
// child run first (16: the setting loaded with its address and tested 4, the
// creator's time against the child's, the signed 64-bit difference with its
// branch 3, the two times swapped by four stores 4, the creator marked for
// rescheduling, the runqueue's current task loaded and its flag set by
// reservation 5)), the group record's limits copied under the leader's task
// lock (48: 128 bytes by two load-multiple and store-multiple pairs 4, the
// lock pair
// with its checks 38, the memory-kill adjustment 6), the controlling tty
// read under its lock and its reference taken and given back (45), the
// group's interval timer made at fork and found inactive at the group's
// exit (14: its fields 12; its state word loaded and tested 2, which on one
// processor, with no thread of the group left to arm it, needs no cancel
// under its base lock), the dirty-page proportion of the task started (8),
// the namespace set's reference taken and dropped (12), the parent's
// wake-up from its wait by the child's report, at the wake-up half of the
// scheduler's floor on the time base (294), the child's pid looked up by
// the wait and dropped (40: the hash and its chain 25, the reference taken
// and given back 15), the pid numbers reported, as fork's result, in the
// child's report and as the wait's result (3 x 8), the kernel-stack page
// count at fork and at the free (2 x 8), the process limit tested and the
// user's process count raised and lowered (18), the exit's own steps before
// its teardown (77: the exiting flag set without the signal lock, since the
// task is its group's one thread, its thread list's head loaded against the
// head's address with its branch 4 and the flag loaded, raised and stored 3,
// 7, the group's live count dropped 6, the exit code stored
// and the group tested 9, the semaphore undo and tracing releases found empty
// 13, and the I/O context taken out of the task under its task lock with the
// lock checks 38, its field loaded and cleared 2 and found none with its
// branch 2, 42), the release's CPU-timer lists and
// pending queues found empty (24), and the address-space switches, which
// the scheduler's floor, between threads of one space, leaves out (124:
// into the child's new space at its first run, after the thread that
// borrowed the parent's, with a context number assigned, 71: the
// processor mask set 3, the directory stored in the thread's state 2,
// the spaces compared 2, the context lock taken and released with its
// checks 38, as a checked spin-lock pair without the
// interrupt state, the number tested as none 2, the next one
// loaded and wrapped 4, the free count tested and lowered 4, its bit
// tested and set 6, the next number, the owner and the space's number
// stored 4, the stale bit tested 4, the PID register written and
// synchronised 2; back into the parent's space at the switch after the
// child's last, its number kept, 53: the mask, the directory and the
// compare 7, the lock 38, the number loaded and tested 2, the stale bit 4
// and the PID register 2).
//
// As built (some 13960 a round; by function over a profile of 100 rounds,
// some 13570): the scheduler's wake-ups, fork placement and switches with
// the address-space switches some 3830 against some 2500 above, the fork
// placement some 270 of it against 177; the buddy lists' stack and table
// pages with the table's clearing some 960 against 528; the slab records
// some 730; memset some 230 and the in-line record copies some 110 over
// the records; the exit's unmapping and links passes, the table's free and the records' frees some
// 910; the copy of the page tables some 460 with its call for the child's
// table against the walks', entries' and lock pairs' 307; the fault on the
// code page some 460 against 350; the
// wait with its queue some 580; the pid's allocation, lookups and release
// some 480; /proc's flush some 14 against 13; the grace-period queueing
// of the four records and their calls from the batch some 290 against 164.
#include <asm/reg.h>
#include <xumel/jiffies.h>
#include <xumel/sched_signal.h>
#include <tests/kernel/framework/xtest.h>

#include "task_fixture.h"
#include "user_fixture.h"

static const int bench_ticks = 40, warm_rounds = 100;

static void fork_bench_exit_wait(xtest *t) {
    u64 ticks = 0;
    int rounds = 0;
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.exit(0);
        XT_ASSERT(t, uproc_become(p) == 0);
        // The releases a grace period defers (the task records) run in
        // bursts from the ticks, a tick or two after their round, not every
        // tick alike. The window is whole ticks long and holds forty: it
        // opens as a tick is seen, its burst run, and closes at the end of
        // the round in which the fortieth tick from there falls, so that
        // once warm_rounds (more than two ticks of rounds) have run it holds
        // as many earlier rounds' releases as its own that fall after it, to
        // within a burst in forty (ten ticks still moved by some 50 with the
        // round the window opened at). A window of a fixed 200 rounds, some two
        // ticks, held a burst more or less as a round's length moved across
        // a tick's share (some 300 a round). Waiting for the releases at
        // the end instead (rcu_barrier) measured two ticks of idle time.
        // The frame the children return to user mode through, made once:
        // fork only reads it, and its making is no part of a round.
        exception_frame f = uproc_frame();
        auto fork_child = [&f] {
            return fork_task(SIGCHLD, f.gpr[1], &f, 0, nullptr, nullptr);
        };
        for (int warm = 0; warm < warm_rounds; warm++)
            process_wait4((pid_t)fork_child(), nullptr, 0, nullptr);
        unsigned long j0 = READ_ONCE(jiffies);
        while (READ_ONCE(jiffies) == j0)
            ;
        j0 = READ_ONCE(jiffies);
        u64 t0 = get_tb();
        do {
            long pid = fork_child();
            if (pid <= 0 || process_wait4((pid_t)pid, nullptr, 0, nullptr) != pid) {
                xtest_fail(t, __FILE__, __LINE__, "round %d: %ld", rounds, pid);
                return;
            }
            rounds++;
        } while (READ_ONCE(jiffies) - j0 < (unsigned long)bench_ticks);
        ticks = get_tb() - t0;
    }), 0);
    xtest_bench("fork, exit and wait of a small process", ticks, rounds, 7866);
}

XTEST_SUITE(fork_bench, XTEST_CASE(fork_bench_exit_wait));
