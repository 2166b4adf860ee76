// Benchmarks of program execution from user space, in instructions under
// -icount ("bench: PATH: N instructions, floor F", as the in-kernel ones):
// the null system call made from user mode, exec of a static program, the
// fork, exit and wait of a process, and the whole fork, exec, exit and wait
// cycle.
//
// Floor 66 for the null system call from user mode: the kernel-mode
// call's, its failure returned included, without the stack pointer's test
// against the kernel-stack limit, which a call from user mode does not
// make (69 - 3 = 66); the vector picks the kernel stack in either mode.
//
// Floor 16692 for fork, exit and wait: the in-kernel fork, exit and wait of
// a small process without its child's fault on a code page and without the
// steps its still queued thread adds at the child's wake-up and at the
// wait, since this road's thread sleeps before the child is queued, the
// fork placement's finding it kept, and with the task records' slab steps
// at this row's rounds, at most 59 a tick at its floor, in place of the
// in-kernel row's 124, at least 49 of 59 slow frees and 5 changes of the
// slot's slab a tick, 22 x 49 / 59 + 150 x 5 / 59 = 18 + 12 = 30 in place
// of 34 (7866 - 350 - 19 - 4 = 7493: the wake-up's
// charge finding it 5, the insertion's step 12, the removal's 2;
// the task record, credentials, descriptor table, file-system
// context, handlers and signal record copied and freed, the child woken,
// run and reaped, the deferred address-space free), less the parent's wake-up
// from its wait and the wait's second pass, since this parent, marked to
// reschedule again by the child's wake-up at the fork's end (the child's
// virtual time a slice, 8.8 ms, behind the parent's, beyond the 5 ms
// granularity), switches to the child on its way back to user mode
// and calls its wait only after the child's report (-308: the wake-up at the
// scheduler's floor -294 and in its place the report's wake of the empty
// child-exit queue, its lock pair with the checks 41 and the empty list's test
// 3, 44; the wait's two passes, 60 + 42, made one that finds the zombie, the
// error, the kind and the state 12, the lock 8, the child found 6, its pid and
// options 8, its trace flag and its zombie and group-leader tests 10, 44,
// -58), the switch to the child a put-back of the parent still running,
// where the in-kernel parent sleeps at its wait, priced as the one at the
// table copy's reschedule below, but that the child it picks shares the
// runqueue with the parent, both at nice 0, so the pick keeps the slice
// maximum, which the address-space thread's weight spares the one below
// (-19: the one below -29; the child's start sum loaded 2, the 64-bit
// difference 2, the maximum loaded 2, the unsigned 64-bit compare and its
// branch 4, 10), and the fork call's way out through
// the exit work and the user-mode return's reschedule loop, where the
// entry and exit below price the null call's (39: the exit work's tests of
// the restore-all bit, the two result bits and the trace and step bits 6,
// the result and the returned value stored in the frame 2; the return's
// interrupts turned off again 1, the frame's mode tested 3, the user-work
// flags loaded and tested 3 and the reschedule bit 2, interrupts on and off
// around schedule's call and return 4, the flags read again and tested 3;
// r0 and r3-r12 reloaded from the frame 11 and CTR and XER loaded and
// moved 4; the debug-control test rides on the user-work flags' test, as
// the null call exit's on its exit work flags' test), less the small
// process's three mappings copied, linked and torn down, its page-table
// entries and its three pages released at the exit, which this program's
// own take the place of (-1028: 3 x 116 = 348 for the copies, 3 x 77 = 231 of
// the teardown's steps a mapping, the walks 102 and the entries 129 of the
// copy, the entries' unmapping and the pages 3 x 68 = 204 and the counters
// after each table beyond one store 14),
// plus this program's address space: its eight mappings copied and freed
// (1379: each as the small process's are without the anon_vma's steps, 8 x
// (73 + 27) = 800, the copy and link 73 and the teardown's steps
// 27; the three with an anon_vma, the C library's data, its bss and the
// stack, that record's lock pair and link at the copy and at the exit, 3 x
// (43 + 44) = 261; the program file's four mappings, its read-only data,
// text, relocated read-only data and data, 4 x (26 + 28) = 216, at the
// copy the file's reference taken 5, the mapping loaded 2, the deny-write
// flag tested and the inode's write count lowered by an atomic decrement
// 7, the shared and nonlinear flags tested 4, the record linked beside its
// source's in the file's tree 8, and at the exit the write count raised
// again 7, the flags tested 4, the record taken from beside its source 8,
// the file's reference dropped 7 and the executable flag tested 2; the
// file's i_mmap_lock taken and released with its checks once for the four
// neighbours at the copy, whose records the slab's free list gives without
// sleeping, and once at the exit, 2 x 38 = 76; the space's link to the
// program file, its reference taken at the copy 5, the four mappings'
// count of it lowered at the exit 4 x 3 = 12 and the reference dropped
// as the count reaches none 9, 26), the commit charge of a fourth accountable
// mapping, its private writable ones being its two data mappings, its heap and
// its stack where the small process has three, and the accountable test of its
// five more mappings (49: the charge 32 and its caller's test 2 as the small
// process's are priced, 5 x 3 = 15 for the tests), the four anonymous pages it
// has at fork
// shared copy-on-write, each entry copied as the small process's are (4 x 43 =
// 172; its text and read-only pages are file pages that fork leaves to
// faults), the walks to the entries of the three mappings whose tables fork
// copies, its data, its heap with the bss and its stack, as the small
// process's are walked (3 x 34 = 102), the five others' tables-copied test,
// their anon_vma found none and the flags' mask made and tested with its
// branch (5 x 4 = 20), the 55 empty entries of the heap's 37 and the stack's
// 21, two a step, each step's two low words loaded, joined and tested with its
// branch and the count stepped (28 x 5 = 140), the three runs of empty
// entries, the heap's two on either side of the progress count's first 32 and
// the stack's one below its two pages, each bounded by the mapping's end and
// the count's next 32 and its length added to the count and to the entry
// pointers (3 x 8 = 24), and the progress count's two resets at 32 with the
// reschedule test (2 x 4 = 8), and at the child's exit the
// pages it maps released: the two it still shares and its five text
// pages, each taken off its reverse map
// with its reference (7 x 40), and the two copies its breaks made, freed
// at once (2 x 78, as exec's teardown prices an anonymous page freed from
// the LRU batch it still waits in: the map count 20, the batch's reference
// found the last by its count and compound tests and one exchange 8, to the
// per-CPU list at the page allocator's items for a free 50), and their
// count as the drain the teardown starts with would make it (44: that drain
// would add each batched page to its zone's list, counting it in the zone's
// recent-scanned count of its kind, and take it off again at its last
// reference; freed from the batch instead, they are counted so once for the
// run, under the zone's LRU lock taken and released with interrupts saved
// and restored and the lock checks 41, as the in-kernel floor prices the pid
// lock's pair, the count loaded, raised by the run's length and stored 3),
// the unmapping of those nine entries and of the empty ones
// around them, which the small process's pass does not have: the six mappings
// whose span has a table, each one's bad test and its table's address and
// first entry's place beyond the 15 of a mapping's pass (6 x 6 = 36), the
// nine present entries' unmapping, 28 each as the small process's (9 x 28 =
// 252), the 70 empty entries of the six, two a step as at the copy (35 x 5 =
// 175), in seven runs, each bounded by the mapping's end 3, taken off the work
// budget by its length 1, the entry pointer and the address stepped by it 3
// and the step count set 1 (7 x 8 = 56), and the counters added after each of
// the six tables' passes beyond the one store the small process's share
// leaves (6 x 6 - 4 = 32),
// a second page table, since its stack lies in a 2 MB span apart from
// that of its data, where the small process's three mappings share one,
// taken from the kept tables (18, as that one) and kept again at the exit
// (29, as that one), the
// copy-on-write breaks of the pages the child writes while the parent
// still maps them, at the copy-on-write fault's floor from user mode: the C library's
// data page and the stack page of fork's return and _exit, two a round at
// the least (2 x 917: the in-kernel break's 919 less the per-CPU list's
// refill share of the fault bench's run of pages 8, since the round frees
// as many pages as it takes, and the entry and exit 6); the parent's
// first stores to the same two pages,
// whose entries fork left without the write right, then each take a write
// fault that finds the page mapped once and reuses it (2 x 382: the
// zero-page read's floor from user mode 350 without its zero-page entry -5, the page's
// lock taken by one reservation with the old bit tested 6 and given back by
// another with the assertion that it was held 6, the page's queue found 12
// and its waiters tested 3, the map-count test 5, the entry made writable and dirty from the old one
// 5). Then the child's faults on the program's text, which
// fork leaves to faults to refill (5 x 449: a file page's read fault, the
// zero-page read's floor from user mode 350 without its zero-page entry -5, the
// page-cache lookup with its reference 45, the file's size in pages tested
// before the lookup and again under the page's lock 8, the read-ahead
// state's miss count and mark tested 6, the page's lock taken by one
// reservation with the old bit tested 6 and given back by another with the
// assertion that it was held 6, the page's queue found 12 and its waiters
// tested 3, the page's mapping and up-to-date state tested 5, the read position recorded 3, the
// file-page count 3, the file reverse map's count raised by reservation and
// tested for a first mapping 7). Then the C library's signal masks: its
// fork blocks every signal twice over (once around the whole call, once
// around the system call itself) and each process restores both, six
// calls a round (6 x 164: the system call 64 at the null call's floor, the
// new set read in and the old one written out 40, the signal lock taken
// and dropped with interrupts off 40, the set changed and the pending state
// worked out again 20). The C library's fork in the child then asks for
// its thread id, one call (74: the system call 64 at the null call's
// floor, the task's pid record and its number at its namespace's level
// read 10). The C library's own instructions on the round's path, each
// system call's kernel side priced apart, as musl's single-threaded path
// runs them, the sc that enters each call included. The parent's
// fork (171: the frames of fork and _Fork, five registers' 64-bit halves
// saved and reloaded in each 42, the four mask wrappers 38, the empty
// fork-handler and asynchronous-I/O hooks 15, the abort lock taken and
// released with no threads 29, the result through __syscall_ret 16,
// errno's location and value kept 6, the need-locks tests 8, the thread
// pointer and the call 3, the fork call's number and its result tested 6,
// the result returned 3, the five calls' sc 5); the child's way back from
// the fork call through _Fork and fork (111: the two frames' reloads 22,
// its thread id asked for and stored with its thread list, robust list
// and lock words reset 18, the abort lock released 11, the two restores
// with their sc 20, the hooks 9, __syscall_ret 16, errno 6, the result
// and need-locks tests 6, the result returned 3); waitpid through the
// cancellable call and __syscall_ret (48: its frame and arguments 15, the
// call's frame 8, the registers moved and the sc 10, __syscall_ret 15);
// _exit through _Exit (9). The parent's own fork and wait4 calls enter and
// leave the kernel, which the in-kernel floor's parent, calling fork and
// wait from inside it, does not, and fork goes through the register-saving
// entry (135: the two calls' entry and exit 2 x 64 = 128 at the null
// call's floor; gpr 13-31 stored by one store-multiple, the frame's trap
// word loaded, tested, cleared and stored and the branch to the handler
// 7). Fork's flush of the parent's translations leaves its way from the
// fork call to the next one to refill the instruction TLB for the four
// text pages it runs on, those of the loop with xtest_tb, of fork, of
// _Fork with the mask wrappers and waitpid, and of the lock and the
// cancellable call (144: 4 x 36, the vector's three registers and the
// condition register parked 5, the address read and tested for a user one
// 3, the page directory from the task and its entry loaded and tested 6,
// the table entry's two words loaded and its present, accessed and user
// bits tested 6, the TLB words made and written 9, tlbwe 1, the registers
// restored 5 and rfi 1). Those frames keep 64-bit registers, so both
// sides run SPE instructions, and the SPE state goes lazily: before the
// copy fork gives the unit up, and each side's first SPE instruction after
// it, the child's and then the parent's once the child has run, takes the
// lazy load with no owner to save (184: the give-up 46, SPE enabled for
// the kernel 3, the 32 upper halves stored by doubleword stores 32, the
// accumulator 3 and the status register 2 saved, the SPE bit cleared in
// the user msr 4, the owner cleared 2; two lazy loads, 2 x 69, the
// exception's entry 20, the 32 halves loaded by doubleword loads with the
// accumulator 35, the owner recorded, the used flag and the SPE bit set 4,
// the return 10). Last, the child's
// SIGCHLD: the child runs first and
// exits while the parent still blocks every signal, so the signal is
// queued, and is dequeued and discarded when the parent restores its mask
// (352: the report's siginfo built, which the in-kernel floor's dropped
// signal never needs and the queued one carries, 33, of which nothing is
// cleared, since the queue keeps only the first 32 bytes of a record whose
// code is above 0 and the child's fields fill them: the number, errno and
// code 4, the child's pid number at the parent's level 8, the uid 3, the
// two times summed with the group's in 64 bits and converted 12 and the
// status made from the exit code 6; the queue record allocated and
// charged, the slab round trip and the count 69, as the classic signal's
// post and take price them: the user record referenced and the pending
// count raised 14, the spare slot exchanged and found empty 7, the slab
// pair 30, the preallocation and real-time tests 6, the count lowered 4 and
// the user reference dropped 8; the signal queued and
// the pending set marked 60, the restored mask finding it pending and the
// return to user mode taking the signal path 80, the signal dequeued,
// found ignored and its record freed 110). And the reschedule the fork's
// placement makes due: the child, placed to run first, marks the parent for
// rescheduling before the tables are copied, and this program's copy brings
// its progress count to 32 on the heap's empty entries, where a reschedule
// that is due stops the pass, which starts again after it at the entry it
// reached (82: the stopped pass's counts added to the child's two 6, as the
// small process's pass adds its own, and both page-table locks released
// and taken again with the lock checks 76, two of 38 as the copy's one
// hold of them is priced); the reschedule switches to the address-space
// thread, woken at the last round's exit and still queued, whose virtual
// time, the parent's then, lies behind the parent's, now one slice past the
// queue's floor: the switch the in-kernel floor prices at the parent's
// wait, with the voluntary reschedule point's steps beyond a sleeper's
// schedule (12: the point's test, the thread flags loaded from the stack
// information and the reschedule bit tested with its branch 3, the
// preemption count loaded and its switching bit tested with its branch 3,
// 6; the switching bit added to the count and taken off again around the
// core, a load, an add and a store each, 6), less what a sleeper's
// schedule does beyond that of a task put back still running, as the parent
// is here (-29: a task put back takes itself off no queue, so the sleep start
// 2, the buddies 4, the weights, counts and list 21, the load contribution
// and the uninterruptible count 8, the last wake-up sum tested and cleared
// 6, the run delay's dequeue test 4 and the fair dequeue's running-entity,
// sleep-state and charge tests 9 go, and its state of 0, tested first, ends
// the state's steps before the running-mutex, switching and pending-signal
// tests 6, -60; of the three averages the
// overlap's from the last wake-up sum, its sample 2 and its step 7, gives
// way to the overlap's from the run's time bounded by twice the migration
// cost, the cost loaded and doubled 2, the 64-bit compare with its branch 4
// and the move 1, -2; its wait start stored, the clock's words in registers
// from the charge 2, its insertion beside the one queued entity, the empty
// tree's 11 and the step below it 12 as the in-kernel floor prices the
// child's, 23, the pick's 2 for a leftmost with a right child, and the
// departure's queued time found zero for a task still runnable and stored
// 6, 33); the thread, its queue
// emptied, sleeps before the child is queued and switches back to the
// parent, where the in-kernel round's thread switches to the child, the
// parent's space lent to the thread given back in the parent's incoming
// half as the in-kernel round gives it back in the child's (423: the switch
// at the schedule half of the scheduler's floor on the time base 416 and the
// parent's space found the loaded one, the mask and the
// directory stored and the spaces compared 7).
//
// A page both sides write is copied once whichever writes first (the
// second writer's fault finds it mapped once and reuses it), so the order
// of the two does not change the count. The frames of fork's return and
// _exit in the child straddle a page boundary at some stack depths, where
// the stack top's random offset puts them, and the child then breaks a
// third page: the rounds run at eight depths across a page, and the row is
// their mean.
//
// The helper's main calls the C library three times a round between its
// start-up and its next exec: its argument compared with "chain", the count
// read and the next count printed. The C library is called, not rewritten:
// what those calls take on the round's data is work the round cannot leave
// out, and the benchmark runs them alone on the same counts (50 down to 1)
// beside the chain and adds them to the floor it states.
//
// Floor 25888 for exec of a static program with the C library's start-up,
// beyond those three calls of the helper's main, each step at the least its
// work takes (a step with its own benchmark at that benchmark's floor):
// - the call and the name copied in (212: the system call's entry and exit
//   64, the null call's floor; the name's pointer from the frame 2, a
//   buffer from the names cache with its free at the exec's end 30, the kmalloc
//   pair's floor without its size class, and its 22 bytes copied from user
//   memory 57, the
//   source against the limit and the bound made 5, the first word's
//   alignment 3, each of six words loaded, tested for a zero byte by the
//   0x7f7f7f7f sum 5, stored 1 and the loop's branch 1, 6 x 7 = 42, the
//   last word's bytes up to the zero 4 and the length made and tested 3,
//   then the length tested for none and against the bound 4; the
//   floating-point and SPE units tested for this thread's state 4 and the
//   SPE state the old image holds, since its first SPE instruction took the
//   unit as the new image's does below, given up into its thread record 46,
//   as fork's floor prices the give-up; the restore-all flag set by a
//   reservation loop 5);
// - the descriptor table's sharing checked, the loader record, the
//   credential guard and the credentials prepared with the unsafe-exec
//   check (185: the task's open-file table and its count loaded, compared
//   with one and branched on 4; the loader record, its 216 bytes from
//   their slab with the free at the exec's end, the kmalloc pair's floor
//   without its size class 30, cleared by seven line clears with their offsets
//   10, 40; the
//   credential guard taken interruptibly, its result tested, and released
//   at the credentials' install, the mutex pair with its debugging as the
//   pipe's floor prices it 46 and the test 2, 48; the credentials, their
//   record from its slab 10, the kmalloc pair's floor without its size class
//   less the free the installed credentials' item counts, the caller's loaded 2
//   and their 88
//   bytes moved by one load-multiple and one store-multiple 2, the usage
//   count set 2 and the user record's and group list's references taken by
//   two atomic increments 10, 26; the unsafe check 52, the trace flags tested 2, the thread
//   group found single 4, and under the file-system context's lock taken
//   and released with its checks 38, as the i_mmap_lock's pair, its users
//   against the count 3 and its in-exec mark tested, set and noted 5; the
//   in-exec bit set and cleared 6; the two names stored 2; and at the end
//   the context's mark cleared 3, the credentials found installed 2 and no
//   displaced table 2, 7);
// - the path walk and open of a three-component name (852: the
//   cached-path floor 707 less the attributes and their copy, which exec
//   does not make, and less the name's copy, which the call's item counts,
//   707 - 113 - 67 = 527; the names' bytes beyond that path's one-byte
//   components, xtest, fs and exec_helper holding 15 more, each loaded,
//   compared with the separator and hashed at the scan, and compared at the
//   lookup's confirmation, two loads, a compare and a branch, as the JFFS2
//   floor prices them, 15 x (7 + 4) = 165; and the open file with the write
//   denial 160:
//   the file table's limit, the count and the maximum loaded, compared and
//   branched on 4; the record from its slab 10, the kmalloc pair's floor
//   without its size class less the free, which comes with the file's release
//   at the next exec's
//   teardown, its 152 bytes cleared by four line clears with their offsets
//   7 and three word stores of a zeroed register, the epoll list's two
//   words and the mapping being set below, 3, 10; the live count raised
//   3, the task's credentials' count raised by a plain add, which the
//   task's own reference covers, 3 and stored 1, the reference count, the
//   list link, the lock and the epoll list set 8, 15; the open finished 72,
//   the flags and the mode made and stored 4, the write test 2, the
//   credentials compared with the record's 2, the mapping, the path and the
//   position stored 5, the operations from the inode with their owner
//   tested 4, the record moved onto the super block's open-file list under
//   the file-list lock taken and released with its checks 38, as the
//   i_mmap_lock's pair, and its links 6, the open operation found none 2,
//   the open-only flags cleared 3, the read-ahead state set from the
//   mapping 4 and the direct-I/O flag tested 2; the access check 19, the
//   type's switch 3, the permission to execute and open, the mode's bits
//   against the caller's file-system ids 5, an execute bit in the mode 2,
//   the security hook found none 3 and the check's result tested 2, and the
//   append-only, no-atime and lease tests 4; the open's own tests 19, the
//   regular file 3, the mount's no-exec flag 3, the open reported to
//   notification, the inode's mask and the dentry's watch flags tested, 6,
//   and the write denial, the inode's write count lowered by a reservation
//   loop unless it is above zero, 7; and at the exec's end the write count
//   raised again by an atomic increment 5 and the exec's reference dropped
//   by reservation 6, not the last, since the new space's program-file link
//   and its file mappings hold the file, 11);
// - the new address space: its record, a page directory, kept zero since
//   its last space's teardown, and the stack mapping (272: the record from its
//   slab, with its free at the next teardown's end, 30, the kmalloc pair's
//   floor without its size class; its 480 bytes cleared by cache lines, fifteen
//   line clears with the loop's steps 20; then the fields a new space
//   starts with that are not zero, as fork's floor sets them on its copy:
//   its user and structural counts 3, its semaphore's wait lock made
//   valid and free with its name and its waiters' list emptied 9, the
//   swap-list and deferred-free links 4, the dump flags from the
//   creator's masked 5, the page-table lock 7, the search start and the
//   free-gap cache 4, the asynchronous-I/O lock and list 9, the context
//   number none 2; the directory 8, as in fork's floor; and the stack
//   mapping 171, its record from its slab 10, the kmalloc pair's floor 30 less
//   the free the teardown's records item counts, its slot of three cache
//   lines, the record's 88 bytes among them, cleared by three line clears
//   with two offsets 5, the new
//   space's mmap_sem taken for writing and released at the switch with
//   lock checking 96, as fork's floor prices the pair, its space, end and
//   start stored with their constants 4, its flags with the space's
//   defaults 4, its protection looked up from them 3 and its anon_vma list
//   emptied 2, the low-address check 3, the record inserted as the space's
//   first mapping (the empty tree found 3, the list head and the cache 4,
//   the tree's root set and coloured 4, the count 2, the file and the
//   anon_vma tested 2) 15, its offset set from its start 2, its page
//   charged to the commitment, the accountable flag tested 2, the policy
//   test and the limit against the total 15 and the counter updated 4, 21,
//   the stack and total page counts 3, and the loader's stack mapping and
//   string top 3);
// - the argument and environment vectors counted (60: for each vector its
//   pointer tested 2, its count stored 2 and tested for an error 2, 6; each
//   entry read from user memory, its address against the task's limit
//   loaded, compared and branched on 3, the load 1 and the entry tested for
//   the end 2, 6, and each of the argument vector's three strings counted
//   and bounded 3 with the fatal-signal test, the task's pending flags
//   loaded, tested and branched on, 3, 12: the argument vector 6 + 3 x 12 +
//   6 = 48, the empty environment's 6 + 6 = 12);
// - the capabilities worked out and the first 128 bytes read through the
//   file (395: the file's operations tested 2, the inode and its mode
//   loaded 3, the new effective ids from the caller's 4, the mount's
//   no-set-id flag tested 3 and the mode's set-id bits 4; the capabilities
//   worked out for a root caller, 53, the permitted set cleared and the
//   effective flag 3, the secure bits tested 3, the two ids tested for root
//   4, the permitted set made from the inheritable and bounding sets 8 and
//   the effective flag set 2, the set tested as a subset of the old 8, the
//   unsafe test's ids 6 and its bits 3, the saved and file-system ids
//   stored from the effective ones 6, the process-one test 3, the
//   effective set stored 4 and the secure bits' keep flag cleared 3; the
//   prepared flag set 3; the read of 128 bytes through the file at the
//   cached 1-byte read's floor 325, less its descriptor lookup 12, with the
//   address limit set and restored 4 and the 128 bytes moved by two
//   load-multiples and two store-multiples of sixteen registers, 4 where the
//   byte's copy takes 1, 320; the count
//   read tested 3);
// - the strings copied (992: the stack's first page faulted in for
//   writing 522, the anonymous write fault's floor of 677 less what a
//   fault the kernel takes itself under the mmap_sem the new space's item
//   holds does not run, the per-CPU list's refill share of the fault
//   bench's run of pages 8, since exec frees as many as it takes, the TLB miss 25, the exception's entry and exit 71,
//   the context tests and the semaphore's read pair 106 and the TLB load
//   15, and with the mapping in hand and the access its own, the mapping's
//   look-up 15 and the rights 8, -248, its page table
//   taken from the tables kept for the next one 18 (a user table is freed
//   only when no mapping covers its span, with every entry cleared, so a
//   freed one waits all zero, as the directory does: the kept count loaded,
//   tested, lowered and stored 4 and the table loaded 2 with interrupts
//   saved and restored 2, its page's zone found from its address 4 and the
//   zone's and the global page-table counts raised 6), the page in hand 27, the directory and
//   table entries tested for the absent page 5, the fault's result and the
//   minor-fault count 5, and the page the fault installed handed back, the
//   mapping's write right tested 2, its reference taken under the fault's
//   page-table lock by an atomic increment 5, the page stored for the caller
//   and loaded 2, the page marked accessed 6 and the cache flush's test 2
//   (the entry the fault made is dirty: no walk finds it again), and the
//   growth check and
//   the charge 48, the position against the mapping's start 3, its size
//   made in pages 3, the caller's space loaded and the charge's difference
//   made, stored and tested 7, under that space's page-table lock with its
//   checks 30 its resident count raised 3, and the size against 128 KB 2;
//   the guard rule's growth by a page, which that fault makes since its
//   page is the mapping's lowest, 106, the grows-down flag and the page
//   against the start tested 5, the mapping below found none and the start
//   tested 3, and the growth as the stack's by 20 pages below prices it,
//   less its room from the limit, 104 - 6 = 98;
//   the page kept for the strings, its address made from
//   its frame and stored with its position 7, and let go after them, its
//   reference dropped by an atomic decrement and tested 7; then four
//   strings, the name, "/xtest/fs/exec_helper", and the arguments, that
//   name again, "chain" and the count, of 22, 22, 6 and at most 3 bytes,
//   6 + 6 + 2 + 1 = 15 words, 4 x 56 + 15 x 8 = 344: each one's pointer
//   read, its address against the limit 3 and the load 1, 4, its length
//   found by the bounded scan, the address against the limit and the bound
//   made from it 5, the first word's alignment and the mask of the bytes
//   before it 5, the zero byte's place found by a count of leading zeros
//   with the length made 4 and tested against the bound 2, 16, and each
//   word loaded and tested for a zero byte by the 0x7f7f7f7f sum 6, the
//   length tested for none and against 131072 4, the string top lowered
//   and the source's end made 3, the chunk, the position's page offset,
//   none taken as a whole page, the lesser of it and the length, and the
//   offset, position, source and length stepped 10, the fatal-signal and
//   the rescheduling tests 6, the held page compared with the position's
//   4, the block copied from user memory, the source against the limit and
//   the length split into words and tail 7 and each word moved by a load
//   and a store 2, and the loop's end 2, with the name's copy under the
//   kernel address limit set and restored 4; the empty environment, its
//   count found none 2);
// - the format search (122: the task's kernel-thread flag cleared before it
//   3; the loader depth remembered 1 and restored after each of the two
//   loaders 2; the registry's read lock taken and released with its checks
//   twice, since it is let go around each loader and taken again after the
//   script loader's refusal, 2 x 38 = 76, as the i_mmap_lock's pair; for
//   each of the two formats its operation tested 2,
//   the module reference tried with no module 2, the call through the
//   pointer with its two arguments 4 and its result tested 2, 2 x 10 = 20;
//   the script loader's refusal, the header's first byte against "#" 3 and
//   -ENOEXEC returned 2, 5; after it the module put 2 and the error against
//   -ENOEXEC, the new space and the file tested 6, 8; and on success the
//   tracing engines' exec-event test 2, the module put 2 and the
//   has-executed bit set 3, 7);
// - the ELF header checked, the program headers read through the file into
//   the loader's own buffer and searched for an interpreter and the stack's
//   mode (393: the magic compared as one word 3, the type against its two
//   values 4, the machine 3, the entry size 3 and the count's range 4; the
//   file's operations and their mapping operation tested 4; the headers'
//   size made 2 and found to fit the loader's buffer of eight 3, which
//   needs no allocation; the read of their 224 bytes at the cached 1-byte
//   read's floor 325, less its descriptor lookup 12, with the address limit set
//   and restored 4 and the bytes moved by four load-multiples and four
//   store-multiples, 8 where the byte's copy takes 1, 324, and the count compared with the size 3; the
//   seven headers' types, each loaded once in one pass and compared for an
//   interpreter and for the stack's flags, the last, 7 x 5 = 35, and the
//   stack mode made from its execute flag 3; the interpreter found none 2);
// - the old address space torn down (1963: the memory-management context
//   switched and the release notified 218, the release notification's
//   robust-list, priority-inheritance, vfork and thread-id tests 8 and the
//   robust list forgotten 1, the old space's mmap_sem taken for reading
//   and released with lock checking 96, as fork's floor prices the pair,
//   around the core-dump state tested 2, under the task lock with its
//   checks 35 the active space loaded 1, interrupts saved and restored 2,
//   the task's two space pointers stored 2 and the switch into the new
//   space, which assigns it a context number, 64, as fork's floor prices
//   the child's first switch, then the old space tested as the active one
//   2 and its user count dropped and tested 5; the unmapping pass, 922, the
//   pending LRU batch tested 4 and the teardown batch started 6, the
//   seven mappings' steps 7 x 15 = 105 as fork's floor counts them, the
//   page-table lock taken and released with its checks once for the pass
//   38, the five mappings whose span has a table, each one's bad test and
//   its table's address and first entry's place beyond its step, 5 x 6 =
//   30, the 24 empty entries among their 36 (the segments' 15 and the
//   stack's 21, less the twelve pages below), two a step, each step's two
//   low words loaded, joined and tested with its branch and the count
//   stepped, 13 x 5 = 65 (the stack's 20 below its page in ten steps, the
//   two text pages of the allocator and of the streams' exit in one, the
//   first segment's second page and the read-only data's page in one
//   each), in four runs, each
//   bounded by the mapping's end, taken off the work budget and stepped
//   over, 4 x 8 = 32, as fork's floor counts them, and twelve pages, each
//   taken off its reverse map and released at once (no gathering on one
//   processor): the ten file pages the program's code ran on and read,
//   each at its last mapping, 10 x 43 = 430 (the entry loaded and tested 3,
//   the page from its frame number with the range test 5, the entry
//   cleared and the flush noted 2, the anonymous and dirty tests 4, the
//   accessed bit and the mapping's sequential flag tested 4 and the page
//   marked accessed 4, the file count 1, the map count lowered by an atomic
//   decrement and tested for the last mapping 7, the page added to the
//   pass's count of those leaving the mapped-page counts 1, the page's
//   reference dropped by an atomic decrement and tested 7, the next entry 5),
//   the zone's and the global mapped-page counts
//   lowered by the ten once for the pass by two atomic adds 12, and the
//   data page's private copy and the
//   argument page, each still in this processor's LRU batch, which the
//   faults that made them put it in, and freed from it, never listed,
//   2 x 78 = 156 (the map count 20, the batch's reference found the last
//   by its count and compound tests and one exchange 8, the free to the
//   per-CPU list at the page allocator's items for a free 50), and their
//   count as the drain the pass starts with would make it (44: that drain
//   would add each batched page to its zone's list, counting it in the
//   zone's recent-scanned count of its kind; freed from the batch instead,
//   they are counted so once for the run, under the zone's LRU lock taken
//   and released with interrupts saved and restored and the lock checks 41,
//   the count loaded, raised by the run's length and stored 3, as the fork
//   floor counts its two); the links pass, 390, each mapping's anon_vma, file and
//   span
//   tested 7 x 6 = 42, the data segment's and the stack's anon_vmas, each
//   one's lock taken and released with its checks 38, the mapping unlinked
//   4, the list found empty 2 and the record freed to its slab 20 (the slab
//   pair's 30 less its allocation), 2 x 64 = 128, the four file
//   mappings, each one's write count raised again 7, its flags tested 4
//   and its record taken out of the file's priority tree 20, 4 x 31 = 124,
//   under the file's i_mmap_lock taken and released with its checks once
//   for the four neighbours 38, and the two tables freed, the program's
//   span's and the stack's (the one the strings were copied into is the
//   stack's, or the stack's move freed it), 2 x 29 = 58, each one's
//   directory entry cleared with the flush noted 3, its page kept for the
//   next table 23 (the kernel space tested 2, interrupts saved and restored
//   2, the kept count loaded and compared with its bound 3, the page's
//   reference count loaded and tested 3, the table stored in its slot and
//   the count stepped and stored 3, its page's zone found 4 and the zone's
//   and the global page-table counts lowered 6), and the table count 3; the records freed, 351, each
//   one's close operation looked for and its file tested 6 and the record
//   freed to its slab 20, 7 x 26 = 182, the four file mappings'
//   references to the program file dropped by atomic decrements 4 x 7 =
//   28, their executable flag tested and the space's count of them lowered
//   4 x 5 = 20, and the old program file's last reference 121, dropped by
//   reservation and found the last 6, the release 115, the close reported, the mask and the flags tested 6, the epoll
//   links 2, the inode's lock list 3, the asynchronous and release
//   operations 4, the character-device test 2, the owner cleared 3, the
//   record taken off the open-file list under the file-list lock with its
//   checks 38 and its links 4, the write-mode and module tests 4, the path
//   cleared 2, the live count lowered 3 and the record's free queued for
//   the grace period with interrupts saved and restored 11 and run 6 (the
//   dentry's and the mount's references dropped as the cached-path floor's
//   walk drops them), the record freed to its slab 20, the slab pair's 30 less
//   its allocation, which the open's item counts, and the
//   credentials' reference dropped by an atomic decrement 7; the rest of
//   the release 82, the asynchronous-I/O contexts found none 3, the
//   program-file link found cleared and its count reset 4, the swap list
//   and the swap token found empty 6, the structural count dropped and
//   tested 5, the kernel space tested 2, the directory kept 10 and the
//   context number given back 52, as in fork's floor's deferred free, the
//   record's slab free counted with its allocation in the new space's
//   item);
// - the new exec set up (525: the layout, the free-area search and the unmap
//   note and the map base stored with their addresses 6, the task limit 2 and
//   the alternate stack cleared 2, 10; the dumpable mode 30, the credentials
//   loaded 2, the effective and real ids compared 4, the mode set in the
//   space's dump flags 5, the new credentials' effective ids against the old
//   4, the loader's no-dump flag tested 2 and the program file's read
//   permission checked 13 (its inode and mode loaded 3, the caller's
//   file-system uid against the owner and the owner's read bit 5, the security
//   hook found none 3, the check's result tested 2); the name 104, the given
//   name scanned back from its end for its last slash, its length kept as the
//   name is copied to the stack, the string top's change made and stored 3,
//   the end made from it 2, the twelve bytes back to the slash loaded,
//   compared and branched on 36 and the count stepped for the eleven after it
//   11, its length bounded 3, and under the task lock with its checks 38 its 11 bytes copied by two word moves and
//   three byte moves 10 and ended 1; the exec generation raised 3; the 64
//   handlers reset 260, each one's handler loaded, tested against the ignored
//   one and its new value chosen 3 and its flags, its mask and the next
//   handler stored by one store-multiple 1, 64 x 4 = 256, with the record
//   loaded and the count set 4; the descriptors marked close-on-exec looked
//   for, 45, under the table's lock with its checks 38, the table and its size
//   loaded 2, its one word of flags loaded and tested 2 and the next word
//   found past the size 3; and what the old image leaves to clear before the
//   switch, 73, the thread group found single 4, the resident high-water mark
//   and the group's maximum 6, the group's timers found none 3, the handlers
//   found unshared 3, the new space's program-file reference taken and stored
//   6, the argument pages' charge taken off the old space under its page-table
//   lock with its checks 40, the process flags and the personality masked 6,
//   the data breakpoint tested and the debug control's bits cleared 5);
// - the stack top's random offset: one MD5 compression of 64 steps of
//   nine operations with the block's loads and the digest's sums (600) and
//   its checks (47: the task's randomise flag tested 2; the stack top's
//   page shift from random32, three Tausworthe steps of five operations,
//   the state's three words loaded and stored with its address 7 and the
//   three joined 2, 24, masked and scaled 2 and taken off the top 1, 3;
//   then for the offset under a page the personality's no-randomisation
//   bit and the setting tested 5, the hash's first word raised by the task
//   id, the jiffies and the time base, its load, two loads, a time-base
//   read, three adds and its store 8, and the result masked and taken off
//   the top 2 and the top page-aligned and 16-byte aligned 3, 5);
// - the stack moved to its place (320: the protection applied without the
//   execute right, 28, the old and new flags compared 3, the charge found
//   taken 3, the neighbours, none, tested for a merge 6, the range found
//   the mapping's whole 4, the flags and protection stored with the lookup
//   5, the dirty-tracking test 3, the flags that choose the stack's page
//   counts compared with the old ones, none of them changed, 2, and the exec
//   report's test 2, its entry's rights rewritten as the entry moves; the mapping widened over both ranges and narrowed to
//   the new one, two reshapes, each under its anon_vma's lock with its
//   checks 38, the neighbour tests 4 and the bounds and offset stored 3, 2
//   x 45 = 90; its entry moved, 63, the source's directory entry and
//   table 4, the destination's directory entry loaded and tested 3, and
//   under the page-table lock with its checks 38 the entry loaded, cleared
//   and stored in its new place 4, its new rights, the rewrite tested, the
//   kept bits masked and the protection put in, 4, the old address's TLB
//   entry invalidated 10; where the new place lies in another 2 MB span, a table taken
//   from the kept ones 18, as the stack's first in the strings' item,
//   and the old table kept 29, as the teardown keeps one, which the page
//   shift the loader draws (0 to 2047 pages below 0xbfffe000) brings on
//   1538 of its 2048 values, the first 510 keeping the stack's one page in
//   the span from 0xbfe00000, 47 x 1538 / 2048 = 35; and the growth by
//   20 pages below, 104, the room made from the stack limit 6, the
//   anon_vma found made 3, the address aligned and
//   the low-address check 4, under the anon_vma's lock with its checks 38
//   the previous mapping, the space's and the stack's limits and the lock
//   flag tested 16, the commit charge 28, as the data segment's, the total
//   and stack counts 6 and the start and offset stored 3) and the system
//   page mapped (66: its caller's leader test 3; the record from its slab 10,
//   the kmalloc pair's floor 30 less the free the teardown's records item
//   counts; its slot cleared by three line clears with two offsets 5; its
//   space, start and end stored with their constants 4,
//   its flags with the space's defaults and the no-expand flag 4 and its
//   protection looked up from them 3, its operations and page list stored
//   with their addresses 4 and its offset from its start 2; the
//   low-address check 3; the record put in place above the stack, the
//   space's one mapping, 23 (the root loaded and its range compared for
//   the place and the overlap 6, the commit flag tested 2, the node stored
//   with its parent in the root's right link 4, the list's links after the
//   stack 4, the new red node under a black root tested 3, the count 2,
//   the file and the anon_vma tested 2); the total page count 3 and the
//   exec flag tested 2; the page itself is left to a fault, which the
//   chain's programs never take);
// - the program's four load segments mapped (4 x 310 + 25 + 2 x 28 = 1321: the
//   tests of the file and the space, which no segment changes, made once for
//   the four, 25: the read-implies-exec personality 3, for the file its
//   inode 1, the map type 3, the read mode 3, the no-exec mount 4 and the
//   mapping operation tested 3, the space's method and the file's own looked
//   for 5 and the fixed flag against the method 3; each segment 310, its address, size and offset made page-aligned
//   from its header 8; the mmap checks 23, the
//   length 2, the fixed flag 2, the page alignment 3, the offset's overflow 3,
//   the map count 3, the flags made 6, the lock flags 4; the place 37, at a
//   fixed address the size test 2, the result against the top and its
//   alignment 5, the low-address check 3, then the tree walked to it, some
//   three nodes deep at 6, 18, the place's link, parent and previous mapping 6
//   and the mapping found past the range's end 3; the space's size against its
//   limit 6 and the commit's no-reserve, shared and write test 3; the record
//   24, from its slab 10, the kmalloc pair's floor without its size class less
//   the free the
//   teardown's records item counts, its slot cleared by three line clears
//   with two offsets 5, its space, bounds, flags and offset stored 6 and its protection
//   looked up 3; the file 70, the grows-down test 2, the deny-write flag
//   tested and the inode's write count lowered by an atomic decrement 7, the
//   file's reference taken 5, the mapping operation called 4 with the
//   read-page operation tested 3, the access time 33 (the file's and the
//   inode's no-atime flags 5, the mount's flags 4, the current time 8, the
//   relative atime against the modification and change times 10 and its day's
//   age 4, found current 2), the operations and the nonlinear flag stored 4,
//   the executable flag tested and the space's count of such mappings raised
//   5, the place's recheck 4 and the address, offset and flags reloaded 3; the
//   merge tried 9, the previous mapping's end and flags 6, the next mapping's
//   start 3; the dirty-tracking test 3; the link 111, the file's
//   i_mmap_lock taken and released with its checks 38, the checked pair
//   with its held count, as this file's fork floor prices it, the truncate stamp 2,
//   the anon_vma test
//   2, the list's links 6, the tree's node stored and linked 7 and rebalanced
//   some three deep 12, the file link's flag tests 4 and the record put in the
//   file's priority tree of at most three earlier segments 30, the count 3,
//   then the write count raised again 7; the accounting 16, the exec report's
//   test 2, the total pages 3, the file's shared and exec counts 6, the lock
//   and populate flags 5; and the commit charges of the two writable private
//   segments, the relocated read-only data's and the data's, 28 each, the
//   policy test and the limit against the total 15, the counter updated 4,
//   the accountable flag set 3 and the callers' tests 6; its bss ends in the
//   data segment's last page, so that no heap mapping is made);
// - the loader's own steps around the mappings (222: for each load segment
//   41, its header's type tested 2, the earlier segment's bss gap tested 2,
//   the fixed flag from the file's type and the first segment's mark 3, the
//   protection from the flags by one shift of a nibble table 3, the
//   mapping's result tested against the top 2, the segment's address and
//   sizes against the top, four compares with their branches and the
//   header's three loads 11, the lowest start, the highest file end, the
//   highest executable file end with the execute flag's test, the data end
//   and the highest memory end kept by compares with their selections 15,
//   and the loop's count stepped and tested 3, 4 x 41 = 164; the three other
//   headers passed over, the type tested and the count stepped, 3 x 5 = 15;
//   the first segment's load address from its offset, noted with its mark
//   4; the entry and the six tracked addresses moved by the load bias 7;
//   the heap's start and end page-aligned, tested and stored 6; the entry
//   tested as a user address 2; the code's and the data's bounds and the
//   stack's start recorded in the space, twice the stack's, 6; the heap
//   randomisation's setting and the page-at-zero personality bit tested 5;
//   before the set-up, the space's default mapping flags cleared 1, the
//   personality's low byte tested 2, the default stack mode tested and the
//   read-implies-exec bit set 3, the randomise flag set after the
//   personality's no-randomisation bit and the setting are tested 5, and
//   the free-area search reset to the map base 2, 13);
// - the data page made the process's own with its tail zeroed, a private
//   copy the kernel makes itself under its hold of the new space's
//   mmap_sem, without a fault (610: the copy-on-write fault's floor 919
//   less what a break the kernel makes itself does not run, the per-CPU
//   list's refill share 8 as the stack's page's, the TLB miss
//   25, the exception's entry and exit 71, the context tests and the
//   semaphore's read pair 106 and the TLB load 15, -225; less what a
//   break of a mapped page runs and this copy does not, which finds no old
//   entry: the old entry cleared 5, the old page's reverse-map entry
//   removed 25 and the map-count test for its reuse 5, since a file's page
//   is never made private in place, -35; plus the file's page found in its
//   page cache, where the break finds its old page by the entry, at the
//   text fault's prices: the look-up with its reference 45, of which the
//   break's reference pair already raises it 5, 40, the file's size in
//   pages tested before the look-up and again under the page's lock 8, and
//   the page's mapping and up-to-date state tested 5, 53, its lock and its
//   reference's drop kept from the break; and less its whole
//   page's copy, -285, in whose place the page's 128 lines are zeroed by
//   one instruction each 128 and the head below the tail, 780 bytes of
//   the file's data, moved by thirteen load-multiples and thirteen
//   store-multiples 26, the line
//   offsets and the second base 8 and the bases advanced for each further
//   512 bytes 3 x 7 = 21; the tail is zeroed by the lines the copy zeroes,
//   with no clearing of its own);
// - the program's page table: its four segments lie in one 2 MB span,
//   which no table of the new space covers until that first write, so the
//   write takes one from the kept ones (18, as the stack's in the strings'
//   item);
// - the reverse-map records of the two mappings that take anonymous pages,
//   which the faults' floors find made already: the new stack's at its
//   first page and the data segment's at its private copy, each taken
//   from its slab of constructed records and freed at the teardown that
//   follows (2 x 43: the slab pair's floor 30, the neighbours tested for
//   a record to share 6, the mapping's pointer stored and the mapping
//   linked on the record's list 5, with no lock, since the loader holds the
//   new space's mmap_sem for writing, so that no fault races the install,
//   and nobody reaches the new record before the mapping names it, the
//   record found without users at the unlink 2);
// - the vDSO mapped (115: its base cleared 2, the loader's readiness and
//   page count tested 4 and the length with its guard made 3; the free
//   area found from its hint, 34, the length against the space's end and
//   the method chosen with the file test 6, the hint page-aligned 2, the
//   descent to the first mapping above it, some three nodes deep at 6, 18,
//   and the gap tested 4, the result's bound and alignment tested 4; the
//   base aligned to 64 KB and stored 3; the record as the system page's,
//   35 (the slab 10, the clear 5, the bounds 4, the flags 4, the
//   protection 3, the operations and page list 4, the offset 2, the
//   low-address check 3); put in place below the program's text where the
//   descent ended, which the insertion need not repeat, 26 (the node
//   stored with its parent in its left link 4, the list's links before the
//   first mapping 4, the rebalance some three deep 12, the commit flag
//   tested 2, the count 2, the file and the anon_vma tested 2); the total
//   page count 3, the exec flag tested and the mapping reported to
//   performance events, which have none to tell 5); the credentials
//   installed (97: the old record loaded 1; the new record's count raised
//   for its second holder, an atomic increment 5; the effective and
//   file-system ids compared with the old ones, eight loads, four
//   exclusive ors joined by three ors and one branch 16, and the permitted
//   set tested as a subset of the old, four loads, two and-with-complements,
//   an or and a branch 8; the user records compared, before the switch and
//   after it 6; the two pointers stored 2 (the one processor needs no barrier
//   to publish them); the old
//   record's two references dropped by atomic decrements, the last found
//   12; its free after the grace period, 47, the callback queued with
//   interrupts saved and restored 11 and run, taken from the list and
//   called 6, the group list's and the user's references dropped by atomic
//   decrements 10 and the record freed to its slab 20);
// - under the tables, the second random offset (600), the 16 random bytes
//   of the auxiliary vector from the entropy pool: two output blocks of
//   ten bytes (the block size of the pool's extraction; the bytes must
//   come from it), six SHA-1 compressions (6 x 1075: 80 rounds of 8.75
//   operations on average 700, each round's a rotated by 5 and b by 30 and
//   the four adds into e 6 and its function, the choice 3 (an and, an
//   and-with-complement and an or), the parity 2 and the majority 4, which
//   no three two-input operations make, (3 + 2 + 4 + 2) / 4 = 2.75, none
//   of them sharing a term with the next round's, whose b is rotated; the
//   64 expanded words of four each 256, the
//   80 words stored to the workspace the caller keeps 80, the block's 16
//   loads 16 and the digest's five loads, adds and stores 15; the four
//   round constants, which no instruction holds as an immediate, each made
//   once in a register for its twenty adds by a lis and an ori 8; the
//   extraction calls it directly, which needs no frame) and two 20-byte
//   mixes into the pool, each copying 16 words out (2 x 798: for each of
//   the 20 bytes 34, the byte loaded and rotated, the position stepped, six
//   pool words loaded at five tap offsets and combined, the twist looked
//   up, the word stored and the rotation stepped, 680; the pool's mask, its
//   five taps, its words' and the twist table's addresses, the position and
//   the rotation loaded or made 11 and the last two stored back 2, 13; then
//   the 16 words copied out, each one's index stepped, masked and scaled 2
//   and the word loaded and stored 2, 64; the pool's lock taken and
//   released with its checks and the interrupt state 41, as the
//   i_mmap_lock's pair with the state saved and restored; called directly,
//   with no frame), the clearing of each
//   block's 320-byte workspace and 64 copied bytes (2 x 110), the
//   extraction's accounting (172: the refill the output pool must attempt
//   while its count is below the 128 bits asked for, its pull pool, its
//   count against the bits asked and against its size tested 8 and the
//   reserve and the bytes bounded by the read threshold and 128 made 8,
//   16; where the input pool's extraction, its own refill finding no pull
//   pool 3, and its debit under its lock taken and released with its checks
//   and the interrupt state 41, as the i_mmap_lock's pair with the state
//   saved and restored, its count made bytes 3 and found below the minimum
//   with the reserve 4, finds nothing to give, the result tested 2, 53; and
//   the output pool's own debit under its lock 41, its count made bytes 3,
//   the minimum 3 and the limit 2 tested, the count lowered and stored 4
//   and compared with the write threshold 3, 56, whose count below it wakes
//   the writers, the wait queue's lock taken and released with its checks
//   and the interrupt state 41 and its list found empty 3, and the
//   asynchronous-notice list found empty 3, 47); the
//   auxiliary vector and pointers stored (321: the second offset's checks,
//   the personality's bit and the setting tested 5, the hash word's inputs
//   8, the result masked, taken off and 16-byte aligned 3, 16; the
//   platform and base-platform strings, "ppc8548" each, their lengths found
//   and their bytes laid one after the other once at boot, since the processor's names never
//   change, and the 16 random bytes below them, 30: the two names compared
//   with the kept ones, two loads, two compares and a branch 5, the kept
//   lengths loaded 2, the top lowered by the strings and the bytes 1, the
//   destination against the limit 3, the strings' four words and the
//   bytes' four moved 16 and the three addresses noted 3; the auxiliary vector's 24 pairs
//   built in the space's saved copy, each type stored from its constant 2,
//   48, the values, six constants 12 and eighteen loaded or made and
//   stored 36 with the processor record, the space and the credentials
//   loaded 4 and the secure flag from the loader record 5, 57, the
//   descriptor flag tested 2 and the end pair and the copy's two spare
//   words cleared 4, 111; the block's size and the pointers' count made
//   and the stack pointer aligned 8 and stored as the string top 1, 9; the
//   count stored with the limit test 4; the three argument pointers, each
//   stored with its limit test 4, its string's length found again by the
//   bounded scan 16, tested for none and against 131072 4 and the next address
//   made 1, 3 x 25 = 75, and the strings' 9 words scanned at 6, 54, with
//   the null pointer stored 4 and the argument area's end and the
//   environment's start 2, 135; the environment's null pointer stored 4
//   and its end 1, 5; and the vector's 50 words copied to the stack, the
//   limit 3 and four load-multiples and four store-multiples 8, 11);
// - the registers set and the return (88: the user address limit made and
//   stored 3, the frame found 3; the frame's 32 registers zeroed, its three
//   whole cache lines by one instruction each with their offsets 6 and the
//   half lines at either end by eight word stores of a zeroed register 9;
//   the stack pointer and the entry stored 2, the user machine state made
//   and stored 3, the frame marked full, its trap word loaded, masked and
//   stored 3, the count, link, fixed-point exception, condition and
//   reserved words zeroed 5; the emulator's floating-point registers, 256
//   bytes on eight cache lines, cleared by one instruction each with their
//   offsets 16 and its status word by two stores 2, the SPE upper halves,
//   three lines 6 and the two half lines by eight stores 8, the
//   accumulator 2, the SPE status 1 and the used flag 1; the return beyond
//   the null call's exit, 18, the restore-all flag tested 2, the work
//   flags cleared by a reservation loop with its mask and address made 6,
//   the trace and user-work flags tested 4, and the whole frame reloaded,
//   gpr 3-31 by one load-multiple, r0, and CTR and XER loaded and moved,
//   6), and the SPE state: exec
//   forgets the old image as the unit's owner and the new image's first
//   SPE instruction takes the lazy load of its zeroed halves (71: the
//   owner forgotten 2, the lazy load 69, as in fork's floor);
// - the new program's faults up to its next exec: the pages its code runs
//   on and reads, each at the file page's read fault of the fork's floor
//   above and at its first mapping, since the old image's teardown took
//   off its last, which raises the zone's and the global mapped-page counts
//   by two atomic increments (10 x 461: the read fault 449, the two counts
//   12; the pages are the read-only data with the compared names, the format and its state
//   table, and nine text pages, those of the start-up with main, of the
//   thread storage's end with execve, of snprintf with vfprintf, of the
//   start and the middle of printf_core, of its end with atoi and
//   vsnprintf, of memcpy, of strcmp with memset and the thread pointer, and
//   of _init); a zeroed anonymous page below the argument page wherever
//   the stack top's offset leaves the start-up's deepest frame below it
//   (546: the top 4 bytes below the page's end, the four strings' 52 bytes
//   at the least, a count of one digit, and the offset, a value below 4096
//   taken off and 16-byte aligned; below it the names and random bytes 32,
//   the auxiliary vector's 50 words, the count and the two vectors' 6, 256
//   in all; and below the vectors the deepest chain of frames, _start 16,
//   _start_c 16, __libc_start_main 48, its second stage 48, main 656,
//   snprintf 64, vsnprintf 224, vfprintf 288, printf_core 1280 and its
//   write of the number through __fwritex 48, sn_write 64 and memcpy 48,
//   2800, whose back-chain store reaches below the page when 4 + 52 + the
//   offset rounds past 1040, on 3111 of its 4096 values; each such page a
//   write fault on fresh anonymous memory from user mode at that floor 683
//   less the per-CPU refill's share 8, as the stack's first page, and less
//   the LRU batch's move to the list 33, since the page is freed from the
//   batch, 642, and its release at the next exec's teardown from the batch
//   78, as the argument page's, 720 x 3111 / 4096 = 546; its bss ends in the
//   data page, which takes no page of its own); the first store
//   to the argument page, which the stack's reprotection left without the
//   write right (the tables' first put_user), a write fault that finds its
//   page mapped once and reuses it (382: the zero-page read's floor from user mode 350
//   without its zero-page entry -5, the page's lock taken by one
//   reservation with the old bit tested 6 and given back by another with
//   the assertion that it was held 6, the page's queue found 12 and its
//   waiters tested 3, the map-count test 5, the entry made writable and dirty from the old one 5), except
//   where the offset puts the whole of the vectors below the page, which
//   their stores then never reach, on at most 72 of its 4096 values (-7:
//   382 x 72 / 4096 rounded up);
// - the C library's start-up and the helper's main up to its next exec
//   beside its three calls, musl's steps as its path runs them on this
//   program's vectors (994: _start and _start_c 24; __libc_start_main and
//   its second stage 41; __init_libc 603, its frame 23, the empty
//   environment and the auxiliary vector's 24 entries read into its table
//   307, the table cleared by memset 106, the program's name scanned for
//   its last slash over its 21 characters 128, the rest of its steps 39;
//   the thread's storage from the program headers, the thread pointer set
//   and the set_tid_address call 203, and that call's kernel side at the
//   null call's floor with the address stored 74; the initialisers, _init
//   with an empty array 26; execve's wrapper to its sc 5; the helper's
//   main: its argument count tested against the three modes with their
//   branches 6, the count tested 2, the next argument vector built 6, the
//   exec call's arguments and the call 4);
// - the RCU softirq's passes that run the two callbacks each exec queues,
//   the old program file's record's and the old credentials', at most ten
//   a pass, at the fork benchmark's fixed steps (2 x 178 / 10 = 35), and
//   the file record's slow free onto its slab's own list, which the records
//   of the execs since the tick before, at most 36 at the floor, all take
//   but the slot's current slab's 25 (22 x 11 / 36 = 6, as the JFFS2
//   benchmark prices it), and the slot's change of slab that the tick's 36
//   takes, 25 a slab, force at least once (150 / 36 = 4, as the JFFS2
//   benchmark prices it);
// - each round's share of the chain's one fork, exit and wait (16692 / 51 =
//   327: its floor shared by 51 rounds).
//
// Floor 40547 for fork, exec, exit and wait: the fork, exit and wait floor
// without the child's fault on the text page of _exit, which the exec
// replaces, without that page's release and its entry's unmapping, the entry
// found empty by the scan in one more step of two, and without _exit's own
// instructions, and with the task records' slab steps at this row's 24
// rounds a tick, at least 14 of 24 slow frees and 2 changes of the slot's
// slab, 22 x 14 / 24 + 150 x 2 / 24 = 12 + 12 = 24 in place of 30 (16692 -
// 449 - 40 - 28 + 5 - 9 - 6 = 16165: the child still returns
// from fork and calls execve through the four text pages of the loop, of
// fork, of _Fork and of the allocator's fork hook), plus the exec's floor
// beyond the helper's calls without its share of the chain's fork and
// without the two text pages of the chain's printing that the helper run
// with "exit" never reaches, and without its main's steps toward the
// next exec, and without the chain's page below the argument page, whose
// deepest frames the "exit" run never reaches, and without the file
// record's slow free and the slot's change of slab, which this row's 24
// rounds a tick, fewer than the slab's 25, do not force (25888 - 327 - 2 x
// 461 - 18 - 546 - 6 - 4 = 24065): it compares its argument
// and returns, and its exit runs on pages the start-up shares, on that of the
// standard streams' flush and on that of their lock (eight file pages in
// all against the chain's ten). Its main in that mode and the C library's
// exit, on musl's path, add what the chain's rounds never run (146: main's
// argument count tested, the argument loaded, passed to strcmp and the
// result tested and returned 9; strcmp over "exit" 32; the call of exit
// with its frame, the empty exit hook and its two calls 10; the empty
// fini array and _fini 25; the streams' exit 63, the open-file list's lock
// taken with no threads 27, the empty list 4, the two absent streams 8,
// standard output's lock, write and read positions tested 15, the frames
// 9; _Exit to its sc 7). Its deepest frames, main's 656 below the four of
// the start-up, 784 in all, under the vectors' 256 and its strings' 49
// bytes with the top's 4, reach below the argument page when the stack
// top's offset rounds past 3056 - 53, on 1092 of its 4096 values, each a
// fresh page's write fault at 642 as in the exec's floor, its release at
// the child's exit left out (171: 642 x 1092 / 4096 = 171). The child
// still breaks copy-on-write on the
// C library's data page and its stack page before it calls exec, and the
// new program's data page after it.
//
// Where the instructions go beyond the floors (profiles of the rounds): exec,
// by its steps, the row's some 44300 a round in the kernel and user mode
// together, some 130 of it the one timer tick that falls in the chain's 51
// rounds with its softirq thread and RCU batch: twelve faults, a file page's
// at some 640 against 435, where the read hold of mmap_sem and its release
// take their wait lock with every check (some 95), the page-table lock its
// checks (some 40) and the TLB load its search (some 30), and on 38 of the
// chain's 50 rounds (the floor's offsets give 3111 in 4096) a zeroed stack
// page below the argument page, its fault as the anonymous write's; the name's open
// some 1565 against 810 (the three dentry
// look-ups some 140 each with their d_lock checks, the component walk some
// 150 each); the old space's teardown with the switch some 5390 against 2363
// (the unmapping pass some 1800 for thirteen pages; the pass over the LRU
// batches, which frees the old image's two anonymous pages from them and
// leaves the new stack's page batched, some 280); the strings with the
// stack's first page some 2300 against 1094 (the page in hand after its
// fault some 45 against 27; strnlen_user and the copies some 480 against
// 200); the header's and the program headers' reads through vfs_read
// some 430 each against 326 and 330; the four segments some 720 to 870 each against
// 358 (the mapping region itself some 195 beside the mmap call's 125, the
// link with its lock some 120 and the priority tree some 110); the stack's
// move some 800 against 590, some 1175 where its new place needs a table of
// its own (the flags' part of the reprotection some 87 against 28, the
// entry's move with its new rights some 178 against 63); the system page some 190 against 96 and the vDSO some 340
// against 145 (the special mapping's record some 90, its link some 55, the
// one descent some 50); the data page's private copy with its
// page table and reverse-map record some 1575 against 821; the tables with
// the random bytes some 11000 against 9850 (the stack's platform strings
// and random bytes in one block, the pointers and the vector some 590
// against 321; the pools'
// accounting and the blocks' small copies and clears some 870 against 435).
// The user fork: the scheduler's
// wake-ups, placement and switches some 3700 against 2512 (the reschedule
// that stops the table copy's pass and switches to the address-space thread
// some 480 of it against 399, the point's 12 and the switch 416 less the put-back's 29, and the
// pass's stop and start again beside it some 110 against 82); ten faults against
// nine, a third copy-on-write break at some of the eight depths (the stack
// page of fork's return and _exit split there); the mappings' copies, links
// and page tables some 2200 at the fork beside the slab's records, the runs of
// empty entries some 40 each against 8 and each table's set-up some 26; the
// exit's unmapping pass some 1600 against some 1000, with its set-up of each
// mapping and table and its runs of empty entries as the copy's, and its links
// pass some 670; the C library's six mask calls some 150
// a call in the kernel beside the entry and exit. Fork+exec: both, with some
// 20 faults a round.
#include <xtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#define HELPER "/xtest/fs/exec_helper"

// The lines printed so far leave the console before a timed run starts,
// so that their transmit interrupts and output work fall in no round.
static void console_settle(void) { tcdrain(1); }

// System call 17 has no service: entry, the table's refusal and return.
static uint64_t syscall_loop(int rounds, int call) {
    console_settle();
    uint64_t t0 = xtest_tb();
    for (int i = 0; i < rounds; i++) {
        register unsigned long r0 asm("r0") = 17;
        if (call)
            asm volatile("sc" : "+r"(r0) : : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10",
                         "r11", "r12", "ctr", "xer", "cr0", "lr", "memory");
        else
            asm volatile("" : "+r"(r0) : : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10",
                         "r11", "r12", "ctr", "xer", "cr0", "lr", "memory");
    }
    return xtest_tb() - t0;
}

// Each loop is timed in five runs and the fastest counts: a tick within a
// run, with the callbacks it may start, would add its work at random.
static unsigned long long syscall_run(void *rounds, int call) {
    return syscall_loop(*(int *)rounds, call);
}

static void bench_null_syscall(struct xtest *t) {
    int rounds = 4000;
    xtest_bench("null system call, user mode", xtest_fastest_extra(t, syscall_run, &rounds, 5),
                rounds, 66);
}

// The ticks of the helper's three C library calls over the chain's rounds
// (its argument compared with "chain", the count read, the next one
// printed), with (calls 1) or without them: the data hidden from the
// compiler, as the helper's arguments are.
static uint64_t helper_calls_loop(char counts[][16], int rounds, int calls) {
    char arg[8] = "chain", out[16];
    asm volatile("" : : "r"(arg), "r"(counts) : "memory");
    uint64_t t0 = xtest_tb();
    for (int i = 0; i < rounds; i++) {
        if (calls && !strcmp(arg, "chain"))
            snprintf(out, sizeof(out), "%d", atoi(counts[i]) - 1);
        asm volatile("" : : "r"(out) : "memory");
    }
    return xtest_tb() - t0;
}

struct helper_calls {
    char (*counts)[16];
    int rounds;
};

static unsigned long long helper_calls_run(void *ctx, int calls) {
    struct helper_calls *h = ctx;
    return helper_calls_loop(h->counts, h->rounds, calls);
}

// Those calls alone, in instructions over the chain's counts: the fastest
// of five runs each way, as for the null call.
static unsigned long helper_calls_alone(struct xtest *t, int rounds) {
    char counts[64][16];
    if (rounds > 64)
        return 0;
    for (int i = 0; i < rounds; i++)
        snprintf(counts[i], sizeof(counts[i]), "%d", rounds - i);
    struct helper_calls h = { counts, rounds };
    return (unsigned long)(xtest_fastest_extra(t, helper_calls_run, &h, 5) * 5 / 2);
}

// A process that runs the helper again and again: each round is one exec
// of a static program and its start up to main.
static void bench_exec_static(struct xtest *t) {
    const int rounds = 50;
    // The last of the rounds + 1 execs prints no count: the calls' share of
    // a round is their whole over the chain divided by rounds + 1.
    unsigned long calls = helper_calls_alone(t, rounds);
    printf("exec_bench: the helper's C library calls alone: %lu instructions a count printed\n",
           calls / rounds);
    console_settle();
    uint64_t t0 = xtest_tb();
    pid_t pid = fork();
    if (pid == 0) {
        char count[16];
        snprintf(count, sizeof(count), "%d", rounds);
        char *argv[] = { HELPER, "chain", count, NULL };
        char *envp[] = { NULL };
        execve(HELPER, argv, envp);
        _exit(127);
    }
    int status;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    uint64_t ticks = xtest_tb() - t0;
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
    xtest_bench("exec of a static program with the C library's start-up", ticks, rounds + 1,
                calls / (rounds + 1) + 25888);
}

// The child's copy-on-write breaks depend on where the frames of fork's
// return and _exit lie against a page boundary, which the stack top's
// random offset decides at the program's exec. The rounds run at eight
// depths of the stack a 512-byte step apart, a round at each first
// untimed (the parent's stack reaching the depth), so that the rows are
// their mean over a page of offsets, which moves far less from one build
// to the next than a single depth's count. 128 rounds at each depth span
// some twenty ticks, so the records the ticks free in bursts weigh on the
// mean as on a long run, where eight at each (about a tick and a third)
// held one burst or two as the rounds fell.
enum { fork_depths = 8, fork_depth_step = 512 };

static const char *const exec_argv[] = { HELPER, "exit", NULL };
static const char *const exec_envp[] = { NULL };

// rounds forks at a stack depth steps deep, each child exiting at once or
// running the helper with "exit": their ticks, or 0 when a round fails.
static __attribute__((noinline)) uint64_t fork_rounds_at(struct xtest *t, int steps, int rounds,
                                                         int exec) {
    volatile char pad[steps * fork_depth_step + 1];
    for (int i = 0; i <= steps * fork_depth_step; i += 64)
        pad[i] = 0;
    uint64_t ticks = 0;
    for (int i = -1; i < rounds; i++) {
        if (i == 0)
            console_settle();
        uint64_t t0 = xtest_tb();
        pid_t pid = fork();
        if (pid == 0) {
            if (exec) {
                execve(HELPER, (char **)exec_argv, (char **)exec_envp);
                _exit(127);
            }
            _exit(3);
        }
        int status;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != (exec ? 0 : 3)) {
            xtest_fail(t, __FILE__, __LINE__, "depth %d round %d: status %#x", steps, i, status);
            return 0;
        }
        if (i >= 0)
            ticks += xtest_tb() - t0;
    }
    return ticks + pad[0];
}

static void fork_bench(struct xtest *t, const char *path, int exec, unsigned long floor) {
    const int rounds = 128;
    uint64_t ticks = 0;
    for (int d = 0; d < fork_depths; d++) {
        uint64_t n = fork_rounds_at(t, d, rounds, exec);
        if (!n)
            return;
        ticks += n;
    }
    xtest_bench(path, ticks, fork_depths * rounds, floor);
}

static void bench_fork_exit_wait(struct xtest *t) {
    fork_bench(t, "fork, exit and wait of a process, user mode", 0, 16692);
}

static void bench_fork_exec_wait(struct xtest *t) {
    fork_bench(t, "fork, exec, exit and wait of a static program", 1, 40547);
}

XTEST_SUITE(exec_bench,
    XTEST_CASE(bench_null_syscall),
    XTEST_CASE(bench_exec_static),
    XTEST_CASE(bench_fork_exit_wait),
    XTEST_CASE(bench_fork_exec_wait));
