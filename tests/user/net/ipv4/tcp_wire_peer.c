// TCP between two boards: the board the boot gave 10.0.2.16 listens on
// each port of the boot word "tcpwire_ports" and reads one connection per
// port to its end, checking every byte against the pattern; the board
// with 10.0.2.15 connects to each port in turn and sends "tcpwire_kb"
// kilobytes of it, shuts its side and reads the receiver's verdict. Each
// side prints, per port, how its TCP counters moved ("tcp_wire: port P
// ..."), which the host side of the run compares with what its relay
// did to the frames. Over the clean port the sender's eTSEC must send more
// than twice as many frames as TCP made sends: its route segments in
// software.
//
// With "tcpwire_bench=1" the sender sends one buffer over and over and
// the receiver reads without looking: the instructions of the whole board
// outside its idle task (the run times of every task, from their
// schedstat files, under -icount shift=0,sleep=on) over the bytes moved.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xtest.h>

// The benchmark's floors, per KB moved: a segment carries 1448 bytes, the
// receiver acknowledges as the paragraph on ACKs below lays out, the calls
// ask for 64 KB each (the writer's move it all, the reader's return what
// they find), and the eTSEC computes the sum of what it sends. An ACK's
// network output is priced as the ICMP reply's (tests/kernel/net/ipv4/
// icmp_bench_test.cpp: the IPv4 header written 12, its identification 8, its
// sum 14, the route's output loaded and called 3, the output to the link
// header 51, through dev_queue_xmit 216) with the eTSEC transmit and reclaim
// (193, tests/kernel/drivers/net/gianfar_bench_test.cpp), less the driver's
// call through its pointer and its return, which both of those count (5):
// 492. A super-packet's network output is the same less the transmit, which
// its first segment's frame takes below: 299.
//
// Both boards run the product image's connection tracking and NAT hooks,
// which see every frame each way: at each end the segment's walk of the
// hook points, its tracking lookup, state and confirmation of an
// established flow, priced at the tracking benchmark's floor less that
// loop's two sums and count (tests/kernel/net/ipv4/netfilter/
// nf_ipv4_bench_test.cpp: 400 - 4 = 396), and the
// two NAT hooks of a flow without translation, each called 5, its common
// part 14 and its translation bit 6, from the NAT benchmark's floor
// (nf_nat_bench_test.cpp: 2 x 25 = 50), neither calling on through a
// pointer, so keeping no frame: 446; and what the TCP tracker must
// do beyond the UDP tracker that benchmark prices, following the state
// table and holding each segment to the windows under the connection's
// lock, 210: the error routine's data offset made into the header length
// and compared with 20 and the bytes left 7, the checksum switch and the
// hook tested 4, the flag combination loaded, masked and tested against
// the valid set 5, less the UDP length and sum tests it replaces (-6); the
// header found 3; the connection's lock with bottom halves off at
// dev_queue_xmit's price (net/core/dev_bench_test.cpp: the checked pair 38,
// softirqs off and on 12) 50; the old state and the direction 4; the
// flags masked, the table's index made from direction, flags and old state
// and its entry loaded 10, the new state tested against those with their
// own handling 3; the two direction records 2, sequence, acknowledgement
// and window loaded 3, the segment's end from the lengths and the SYN and
// FIN bits 8; the receiver's SACK-permitted flag tested 3 and the options'
// length compared with the 12 bytes of the two no-ops and the timestamp
// option each segment carries, their first word's bounds tested, the word
// loaded and compared with those kinds and the timestamp's length 8, which
// tells that no SACK option follows; the NAT offset routine, which the NAT
// module installs, and the connection's sequence-adjust bit tested, no
// adjustment being possible with it clear 5; the ACK-with-RST test 3 and the offset taken off 2; the sender's maximum
// window and the restart's state and direction tested 6; the ACK flag and
// the empty-segment tests 5; the four bounds, with the larger of the
// maximum window and 66000, made and their signs tested 18; in the window,
// the SYN test and the scaled window 4, the window and the SACK advance
// against the maximum window 5, the end against the sender's end, stored
// and marked unacknowledged 6, the maximum acknowledgement's flag tested,
// compared and stored 6, the end against the maximum end 3, the SACK edge
// and window against the receiver's maximum end, stored 7, the receiver's
// end against the acknowledgement 3, the ACK class tested 2, the last
// direction and sequence compared 5 and the five stored with the count
// cleared 6; class, direction and state stored 3, the FIN_WAIT test 3, the
// retransmissions against their maximum 3, both directions' unacknowledged
// flags tested 4, the state's timeout loaded and compared with the
// unacknowledged one 6; the RST-before-reply test 3, less the UDP
// tracker's timeout read it replaces (-2): 656 a frame.
//
// The amount in flight, for both floors. The send buffer follows the
// congestion window, twice its segments at 1812 bytes each (the data-send
// check's raise), up to the third tcp_wmem value, and the receiver's buffer
// follows what its reader takes in a round trip up to the third tcp_rmem
// value; both are 898688, set at boot from the boards' usable pages, 60915 of
// their 65536 (a limit of 237 x 237 / 2 = 28084 pages, 237 being 60915 / 256,
// and the share 32 times that; any count from 60160 to 61695 gives the same
// 223 raises and 314 ACKs below, the figures being the boards' 60915), so
// the receiver's window, three quarters of
// its largest buffer, 674016 bytes, holds at most 465 segments. How far the
// congestion window and the offered window grow in the transfer, HyStart's
// exit and CUBIC's growth without loss, is timing, which the floors leave
// open: they take the amount least costly to the work, the send buffer at its
// ceiling and up to 465 segments in flight. The rounds of 255 segments that
// the ACKs' paragraph below takes need only that at least 255 are in flight.
// What the window's growth costs in ACKs is not timing: the congestion window
// starts at the route's initial 3 segments and grows by at most one an ACK
// (slow start without byte counting adds one a call, the additive increase at
// most one), so when the sender takes its j-th ACK no more than j + 2
// segments are in flight, and the ACK covers at most those. The 11587
// segments of the bench's 16 MB then take at least 150 ACKs (3 + 4 + ... +
// 152 = 11625), where two a round of 255 make 91. Nor is the offered window's
// growth timing. The receiver, the passive end, starts its window threshold
// at its initial window, four 1448-byte segments, 5792 bytes; a segment
// raises it by twice its advertised MSS, the route's 1460 less the 12 bytes
// of the timestamp option, which the handshake's end takes off after the
// SYN-ACK announced 1460: 2896 (the segment's 1808 bytes of charge leave a
// window no longer than its payload), only while the threshold is below the
// clamp and below the window the free space allows, and each raise sets the
// quick-ACK count, so that segment sends an ACK of its own at once. The clamp
// starts at the first buffer's window less a segment, 65535 - 1448 = 64087,
// and only the buffer's growth moves it, to the bytes one measurement
// counted, at most twice those read, so after n segments it stands at most at
// the larger of 64087 and 2896 n, and so does the threshold, which a raise
// takes no higher than the clamp; where k raises of 2896 would put it at 2896
// (k + 2), past 64087 the raises fall behind the segments. By the rounds the
// clamp stands where the buffer's growth to 898688 left it, at the bytes the
// measurement that took the buffer there counted, twice what it read and at
// least 438 segments', 634224, where 437 at 2056 bytes a segment would leave
// the buffer short of 898688; no later measurement moves it, the buffer being
// at its largest. How much that measurement reads is timing (with the reader
// never idle, one that starts after a tick lasts about a tick, some 370
// segments at the floor's pace, but in the ramp the reader waits for the
// segments): one that reads 225 segments, 325800 bytes, leaves the clamp at
// 651600, which the threshold's 223rd raise reaches, and with the threshold
// at the clamp a segment's window growth ends at its ceiling test, as the
// in-order segment's floor prices it, where a clamp above the threshold has
// every segment make the window its free space allows and compare it with the
// threshold, 4 a KB more on the receiver for the same ACKs; the floors take
// the clamp at the threshold. A round of the ACKs' paragraph below takes two
// ACKs only with the threshold no lower than the window the space leaves with
// the round's first segment queued behind the at most 14 of the last round's,
// 653676, or one raise below the window with its second queued, 652320 - 2896
// = 649424, when the first segment's raise and its ACK stand in for the
// second segment's, or, with the threshold at the clamp, where no segment
// raises it, above the window with the fourth queued, rounded up to the
// scale's 16 bytes, 649616, so that the fourth segment's window falls below
// the one the second's ACK offered; from 5792 that is 224, 223 and 223
// raises (222 reach 648704), a raise the clamp cuts short adding less than
// 2896, each an ACK covering the one segment that sent it. A round that finds
// the threshold further below raises it at more of its segments, an ACK each,
// all but the first beyond the round's two; raises before the rounds, an ACK
// a segment, grow the congestion window as they go. Counted round by round,
// over where the raises fall, the queue a round finds, the congestion
// window's ramp (252 ACKs before 255 segments are in flight) and the clamp's
// bound on the raises, the fewest ACKs are 313, the 223 raises and two for
// each of the 45 rounds of 255 that would carry the segments left without the
// ramp (without the clamp's bound 312, on a road whose first round raises at
// each of its 23 segments, a threshold of 130320 after 43 segments, which no
// clamp yet allows). The first data segment sets the quick-ACK count to two,
// the offered 5792 bytes over two segments; a raise adds one to that even
// count and its ACK takes one off, so the count stays two while every segment
// raises, and the first segment that raises nothing, the 22nd at the latest
// (21 raises reach the clamp of 64087, which no measurement can move before
// 22 segments are read, the buffer growing only for 43 segments' bytes),
// sends an ACK of its own, one segment having come since the last ACK. Only a
// window offered with the free space under half the full one clears the count
// before it, and with the clamp at most 64087 that free space, under 32043
// bytes, takes 25 segments or more queued in the first buffer of 87380 bytes,
// more than have come. Counted round by round with that ACK, the fewest are
// 314 (a round whose last segment sent an ACK of its own taken to need no
// other, and the count taken as spent at once after that ACK, both in the
// fewer ACKs' favour, the second as a road allows whose first segment without
// a raise is stopped by the first buffer's free space and whose next segment
// raises, spending the count). So rounds of 255 take at least 314 ACKs, the
// clamp above the threshold or at it. The count takes the largest buffer's
// free space from the first segment, which is not in the fewer ACKs' favour:
// with the buffer following the clamp, as one measurement sets both, the
// first buffer's space stops some raises until later, and a road takes 312
// ACKs, but in 54 rounds against the 45.4 priced, each round costing more
// than the two ACKs it saves; the floors stand on ACKs and rounds together,
// as for the smaller rounds here. Rounds smaller than 255 may find more
// segments queued, so need a lower threshold, so fewer raises, and more
// rounds, each with its own work beyond its two ACKs, some 1800 on the sender
// against 1620 an ACK and more on the receiver: rounds of 210 to 175, which
// may find up to 107 to 180 segments queued, take some 291 to 278 ACKs in 55
// to 66 rounds, which saves at most some 1.4 a KB on the sender and nothing
// on the receiver, less than the items' shares, each rounded down, leave
// below what they add up to, some 10 a KB on the receiver and 13 on the
// sender. A raise's own steps beyond every segment's, its pressure test 3,
// the charge's window made and compared with its length 5, the sum, the
// clamp's bound and the store 4 and the quick-ACK bit 3, 15, and its
// segment's timestamp kept at the window edge, 6 more than found behind it,
// 21 in all, stand against the window the decision does not choose with one
// segment since the last ACK, 20: 1 a raise, 223 over the 16 MB, none a KB.
//
// The ACKs, for both floors. The receiver sends an ACK at once only when
// more than one segment came since the window it last offered and the window
// it would offer now is no smaller than that one; otherwise, out of
// quick-ACK mode and with nothing out of order, it only schedules the ACK,
// and the next read call that takes data sends it, more than one segment
// having come since that offer. The window offered is the receive buffer's
// space less what its queued segments are charged, 1808 bytes each (the
// 1632-byte area and the 176-byte header), under the window threshold. A
// reader that waits in the call and takes each segment straight leaves the
// charge as it was, so every second segment sends an ACK; a reader that
// takes them from the receive queue lets each new segment's charge lower the
// window, and while the queue holds more than it did when the last ACK went
// out no segment sends one. The least the rules allow, for both boards: the
// segments come in rounds of 255, the most the receive ring holds (a full
// ring's 256 would add a fifth poll that finds it empty, dearer than what
// the one more frame saves), while the reader is between two calls with L of
// the last round's segments still queued, L at most 14, with the window
// threshold at the clamp and above the window the space leaves with the
// round's fourth segment queued, 674016 less 1356 for each segment queued, so
// no segment regrows the window or enters quick-ACK mode (the amount in
// flight above counts the raises that bring it there), and at most 269
// segments' charges, 486352 bytes, under the buffer. The reader's calls, 64
// KB each and 5.6 a round, take the queue in order: the first sends the ACK
// that covers the round and offers the window the L + 210 segments left
// allow, at least 370272 bytes, which holds the next round's 369240 (with 15
// left it would not); twice that window is above the window the space leaves
// with L queued for any L up to 77, and the queue falls no lower than the L
// the next round finds, so the later calls send no window update; the next
// round, sent within that window, finds the queue below what it held at that
// ACK, so its second segment's window is no smaller and sends an ACK at once,
// after which the queue grows again and the round's later segments send none.
// When a round lands is the host's timing, the relay's and the other board's,
// which the floors take at its least: the next round lands as the reader has
// drained all but L of the L + 210 segments the read call's ACK leaves. A
// longer wait puts the reader asleep in its call, where the segments it takes
// straight send an ACK every second one; a shorter one lets the queue outgrow
// what the window holds, and the rounds shrink. So a round of 255 segments
// takes two ACKs, one from the poll covering its first two segments and one
// from the read call covering the rest, and the sender's round takes both.
// That is far less than the straight form's ACK every second segment, half an
// ACK's work, output, hooks and frame block a segment, some 880, against some
// 14 for these two ACKs and the queued form's further steps, some 75, as the
// reader's item below has them; and a round of ACKs covering 255 segments
// leaves the sender no reason to send from the write call, as the sender's
// items below have it.
//
// The super-packets, for both floors. The sender's route segments in
// software, so the send call queues super-packets of up to the size goal,
// 65536 less one, the IPv4 header's 20 and the TCP header's 32, which at
// 1448 bytes a segment makes 45 segments, 65160 bytes; a super-packet has
// no linear part, its data lying in page fragments of the 4096-byte pages
// the call fills in turn. Each super-packet passes the send loop, TCP's
// header, IPv4 output and the hooks once, and the device layer cuts it into
// segments, each a new buffer holding the 66 header bytes and referencing
// the payload's fragments. A round's ACKs send whole super-packets while
// the quota holds 45 segments: the limit either reaches the route's largest
// size, 65536, or covers the next super-packet, which is not the last
// queued. A quota below 45 left after them neither reaches 65536 nor covers
// one, and it stays below a third of the window and of the congestion
// window, so the rules defer it; the poll's ACK, whose quota is two more,
// is deferred too. With a congestion window from 225 to 267 segments a
// round is then five whole super-packets, 225 segments. A larger round, up
// to the receive ring's 255, needs a deferral two ticks old at an ACK, a
// super-packet split, and one more pass through the send loop, output and
// hooks. That is timing, which the floors leave open as they leave the
// window's growth. The floors take each round's work over 255 segments and
// each super-packet's over 45, the least share that either road gives those
// items: a round of 225, or a super-packet split short, only raises what a
// segment bears.
//
// Floor 1920 for the receiver:
// - the TCP tracker's sum of each segment at pre-routing, the checksum
//   switch on and the eTSEC giving no receive sum: the KB's 256 words
//   loaded by load-multiples of 16 words (16) and added with carry (256),
//   in rounds of four multiples, each round's cursor step and loop branch
//   (2 x 4 = 8), the header's 8 words added with half a multiple (9 x 1024
//   / 1448 = 6);
// - the KB copied to the reader, the segment then verified (348: the
//   buffer the calls pass lies at an odd address and a segment's data on a
//   word, so once the destination is line-aligned the source is not
//   word-aligned: the 256 words loaded one by one 256 and stored by
//   store-multiples of 16 words 16; each of the 32 destination lines
//   established by dcbz and each source line prefetched ahead, as the
//   copy's form has it, 64; in rounds of eight lines, the most whose dcbz
//   and prefetch offsets the free registers hold beside the 16 the
//   multiples take, each round's two cursor steps and loop branch 3 x 4 =
//   12);
// - each segment's copy head and tail, the bytes before the destination's
//   first line boundary and after its last, which the KB's lines do not
//   move: the odd address the copies start at steps by 1448, 8 more than
//   a multiple of the 32-byte line, so four segments' heads and tails hold
//   16 bytes and 28 words, 4 bytes and 7 words a segment (32 x 1024 / 1448
//   = 22: each byte and word loaded and stored 22; the head's byte and word
//   counts made from the destination's offset, compared with the length
//   and tested, and the tail's made and tested 10; a loop branch a byte and
//   a word 11; less the line rate the KB's item charges those 32 bytes
//   -11);
// - the segment's sum folded and compared with the pseudo-header's (10 x
//   1024 / 1448 = 7);
// - the tracking and NAT hooks of each segment in (656 x 1024 / 1448 = 463)
//   and of a round's two ACKs out (2 x 656 x 1024 / (255 x 1448) = 3);
// - the frame through the eTSEC poll to its handler, priced at that
//   benchmark's floor (313 x 1024 / 1448 = 221), and IPv4 receive to TCP
//   at its benchmark's (108 x 1024 / 1448 = 76);
// - the ring's areas freed by the slow free, where that floor's round
//   through the partial list has one free in 8 take it: each of a round's
//   255 frames takes a new area from "kmalloc-2048", 8 to a slab, and the
//   reader's calls then free the round's areas, 255 in a row with no area
//   taken between (an ACK's 160 bytes and shared record come from
//   "kmalloc-1024"), so the slot's slab stays the same through the run and
//   at most 8 of its frees find it; the rest take the slow free, 247 a round
//   where the round counts 255 / 8 (4733 x 1024 / (255 x 1448) = 13: 215.1
//   slow frees a round, each as the round's, its bit lock, the object made
//   the head, the use count, the frozen, empty and previous-head tests and
//   the unlock, 22, the slow free called directly);
// - the ring's headers freed in the same run, 176 bytes each from
//   "skbuff_head_cache", 21 to a slab, where that floor's round has one free
//   in 21 take the slow free: the one header the run takes is the read
//   call's ACK's, so at most 42 of the run's frees find the slot's slab, the
//   one it holds and one it may take back for that header, and the rest
//   take the slow free (4419 x 1024 / (255 x 1448) = 12: 213 slow frees a
//   round, 22 each as the areas', less the 255 x 22 / 21 the round counts);
// - the slabs the runs empty and make: the reader frees a round's areas and
//   headers with none taken but that ACK's header, and the polls take the
//   next round's with none freed, so each slab the frees reach empties while
//   it is not the slot's, and a slab that empties so goes back to the page
//   allocator at once, whatever the partial list holds; the polls' run then
//   finds no slab on the partial list and makes each new one from pages.
//   That floor's round, in which the slot takes the slab of its oldest
//   frames back from the partial list before it empties, cannot come, and
//   at least 30 of a round's 32 area slabs and 10 of its 12 header slabs go
//   round the page allocator in its place (15235 x 1024 / (255 x 1448) = 42:
//   for each slab, the round's take from the partial list not done -39 and
//   the list's count found zero instead 3; the block allocated and freed, of
//   order 0 for a header slab at the order-0 round's floor in
//   tests/kernel/mm/page_alloc_test.cpp, 120, and of order 2 for an area
//   slab, which the per-CPU list, serving order 0 alone, does not take, so
//   the zone's buddy lists serve it under the zone lock both ways, 362.5:
//   that round, 120, with the new-page and free checks of three more pages at
//   the order-3 floor's 27.5 a page, 82.5, less its per-CPU list's unlink and
//   link with their interrupts off -26; on each side the order tested against
//   the per-CPU list 2, the zone lock taken and released with interrupts off
//   and its checks 41 and the zone's and global free counts moved 6, 2 x 49;
//   in the allocation the must-succeed flag tested, for an order above 1, 2,
//   the watermark's bound raised by the block's size 3 and its two order
//   steps, as the order-3 floor's three at 20, 13, the take from the order-2
//   list that holds a block, the list tested 4, the block unlinked 4, its
//   buddy flag cleared 3 and its order 1, its order's free count lowered 3
//   and the split's test 2, and the compound block set up, the destructor and
//   the order in the second page 4, the head's flag 3, the further pages'
//   flag word made once with the tail flag 1, each of the three stored with
//   its head pointer and the loop's step and branch 4, 12, and the loop's
//   count 2, less the three pages' private words cleared by their checks,
//   which the head pointers overwrite, -3; in the free the zone's
//   unreclaimable flag and scan count cleared 4, the compound head's check
//   none, its outcome known, as the page checks before it clear all the
//   flags, the block's alignment to its order trapped 3, one step of the
//   merge, the index from the frame number 5, the order against its bound 2,
//   the buddy's index and page 5, its buddy flag found clear, the buddy in
//   use, which leaves its zone uncompared, 3, and the block linked at its
//   list's head 5, marked free with its order 4 and counted 3; the slab made,
//   the allocation's flags made and its result tested 4, the zone's slab
//   count raised 4, the cache's slab and object counts 2 x 4, the slab mark
//   set 2, the free list threaded through its slots, each next pointer stored
//   with the cursor stepped and the loop's compare and branch, 4 a slot after
//   the first, 28 for an area slab's 8 and 80 for a header slab's 21, the
//   list and the use count stored 2; the slab discarded at its last free,
//   taken off the partial list under its lock with the count 38, the cache's
//   counts lowered 2 x 4, the zone's count 4, the mark cleared 2, the mapping
//   count and the owner reset 2, the discard called directly: 428.5 an area
//   slab and 238 a header slab, 30 x 428.5 + 10 x 238);
// - the segment's input route found in the route cache, which that
//   benchmark's packet brings with it, priced from the cached output
//   route's floor (net/ipv4/route_bench_test.cpp) where the input differs
//   (75: the caching test 3, the lookup hook loaded and compared with the
//   default one, which finds nothing, and the add hook loaded and tested 7,
//   the time read and the TOS masked 2, the hash of destination, source and
//   interface with the generation 45, the chain head 3, the match of the
//   six key fields 18 and the packet's mark loaded for it 1, with the
//   namespace 3 and generation 2, the use 12,
//   the route stored in the buffer and 0 returned 2, and its release when
//   the buffer is freed 9, both called directly, the input lookup running
//   in the receive's bottom half with no bottom halves to turn off: 107 x
//   1024 / 1448);
// - TCP's entry of each segment (201 x 1024 / 1448 = 142: the established
//   lookup with its release at that benchmark's floor 106; the packet type
//   tested 3; "InSegs" counted 4; the header's 20 bytes and its data
//   offset's found in the linear part 6 and the offset tested 3; the sum
//   found verified 3; the control block's seq, ack_seq and end_seq from the
//   flags and lengths, when, flags and sacked 14; the inbound policy check
//   passing a namespace without inbound policy and a packet without a
//   security path 6; the tracking and reassembly fields let go 4; no socket
//   filter 3; the device cleared 1; the socket's spin lock taken and
//   released, priced as dev_queue_xmit's (net/core/dev_bench_test.cpp) 38;
//   the owner tested 2, the low-latency setting and a waiting reader 5; the
//   state tested for ESTABLISHED on the way to the receive 3);
// - TCP's receive of the round's segments onto the receive queue and its two
//   ACKs, priced at that benchmark's floors (48722 x 1024 / (255 x 1448) = 135:
//   each segment as the in-order segment's 175, the two at the window
//   edge after each ACK with the delayed ACK's timer armed instead of found
//   pending 2 x 174; the other 253 found behind the edge 3 instead of
//   keeping the timestamp 9, and choosing the window for the decision and
//   comparing it with the one offered 20, 253 x 189; the second of them
//   sending the ACK instead of scheduling it -17, with the ACK's work as the
//   acknowledged segment's floor prices it, from the state test to the
//   hand-off, 273; and the read call's ACK, its scheduled and blocked marks
//   and the data since the last window loaded and tested 8, the window
//   chosen 20 and the ACK's work 273, 301);
// - the window growth's test past its ceiling test, which the in-order
//   segment's floor prices with the threshold at the clamp, where the rounds
//   find it (the amount in flight above), made by the segments that find the
//   threshold below the clamp, at least the 223 that raise it: the window
//   from the free space of the limit and the charge made, at the window
//   choice's price 4, and compared with the threshold and branched on 2
//   (223 x 6 / 16384 = 0);
// - a round's two ACKs' network output (2 x 492 x 1024 / (255 x 1448) = 2);
// - the ACKs the windows' growth takes beyond the rounds' two, at least
//   314 - 91 = 223 over the bench's 16 MB (the amount in flight above: the
//   window threshold's raises, each an ACK of its own, with the rounds),
//   each as the rounds' items price the poll's ACK: sent in place of
//   scheduled with its work 256, its network output 492, the tracking and
//   NAT hooks out 656 and the frame control block 23, 1427 (223 x 1427 /
//   16384 = 19), and each of the 223 raises' own steps beyond a segment's,
//   with its timestamp kept at the window edge, 21, less the window choice
//   its decision skips, 20 (223 x 1 / 16384 = 0);
// - the frame control block before each ACK, through which the eTSEC fills
//   in the sum the transmit's floor, a 60-byte frame's without one, leaves
//   out (2 x 23 x 1024 / (255 x 1448) = 0: the headroom tested for its 8
//   bytes 3; the data pointer moved back and the length raised, each loaded
//   and stored 5; the network header loaded and its protocol compared with
//   UDP's 3, the flags chosen by it 1; the transport header loaded and the
//   two header offsets made 3; the pseudo-header's sum loaded from the
//   checksum field 1; the block's two words made 4 and stored 2; the offload
//   bit added to the descriptor's status 1);
// - each segment taken off the receive queue by the reader's call, the
//   queued form the ACKs' paragraph above takes (66 x 1024 / 1448 = 46: the
//   queue's head loaded and tested 3, the offset made from the sequence and
//   tested against the SYN flag and the length 7, the length used bounded by
//   the request 4, the urgent, truncation and peek tests 5, the
//   end-of-segment and FIN tests 5, the unlink 7, the charge given back by
//   the buffer's release hook 10 and the loop's tests 5; after the copy the
//   length lowered 2, copied_seq raised 3, the vector entry's base and
//   length moved 4; the receive buffer's tuning after the copy, waiting for
//   its measurement's round trip, the measurement's start loaded and tested
//   2, the clock read 2 and the time since made 1, the receiver's RTT
//   estimate loaded and tested for zero 3, its eighth made and compared with
//   the time since 3);
// - each read call, one per 64 KB of the round's queue (1: the null system
//   call 57 and the socket's lock taken and released twice 60, 117 x 1024 /
//   65536);
// - one interrupt and one wake-up of the receive thread a round, at the
//   interrupt round trip's floor 264 and the wake-up plus switch's 710, the
//   round's 255 frames taken by four polls of at most 64, the three after
//   the first each 40: the receive action's turn, interrupts held off and
//   let on 2, the list tested 2, the budget and time limit 4, the context
//   and its scheduled bit 3, the poll called through its pointer 4, its
//   result against the weight and the warning 3, the context moved to the
//   tail 8 and the budget lowered 1, and the poll's event register written
//   3, its budget shared 5 and the queue's map bits 5 (3: 1094 x 1024 / (255 x 1448));
// - the switch back to the reader once a round: the round comes while the
//   reader is between calls, so the receive thread preempts it and switches
//   back to it once the round is done, at the wake-up plus switch's share
//   for the switch (1: 416 x 1024 / (255 x 1448));
// - the transmit interrupt of the read call's ACK once a round: the call
//   takes the segments off its queue after the round's polls have completed
//   and unmasked the port's interrupts, so its ACK's transmit event
//   interrupts (the poll's ACK goes out while the port is masked), and the
//   receive thread, woken, preempts the reader once the queue's walk lets
//   the bottom halves go: the interrupt round trip 264, the thread's wake-up
//   plus switch 710 and the switch back to the reader at that floor's switch
//   share 416 (3: 1390 x 1024 / (255 x 1448));
// - the round's work the items above leave out (0: 317 x 1024 / (255 x
//   1448)): the poll that finds a reclaimed buffer returns the full budget
//   and is polled once more, which finds nothing and completes, once a
//   round, as the transmit interrupt's poll takes the read call's ACK off
//   the ring (the poll's ACK is reclaimed by a later poll of the round,
//   which takes a full budget of frames anyway): the receive action's turn,
//   interrupts held off and let on 2, the list tested 2, the budget and time
//   limit 4, the context and its scheduled bit 3, the poll called through
//   its pointer 4, its result against the weight and the warning 3, the
//   context moved to the tail 8 and the budget lowered 1; the poll, the
//   event register written 3, the budget shared 5, the queue's map bits 5,
//   the reclaim called and its first slot found empty 8, its wake test and
//   positions 5, the harvest called and its first descriptor found empty 8,
//   its positions 2, the queue marked served 5, the reclaim and budget tests
//   3, the context completed, taken off the list with interrupts off and its
//   scheduled bit cleared 12, RSTAT and IMASK written 6, the coalescing
//   registers cleared with their settings tested 10 and the return 2: 101;
//   the tracker's timer moved twice a round, as the round's first segment
//   marks the sender's data unacknowledged and the read call's ACK, which
//   covers the round's last, clears it, each a move between the
//   unacknowledged and the established timeouts: the refresh's slow step,
//   the fixed-timeout and confirmed bits 6, the expiry made 3 and its
//   distance compared 3, the accounting extension tested 4, and its call 5;
//   the pending timer moved, the pending and expiry tests 6, the wheel from
//   the timer 3, its lock with interrupts off at the checked pair's 41, the
//   wheel checked again 3, the link's neighbours joined 4 and the link
//   cleared 2, the next-expiry hint and the deferrable bit 5, the expiry
//   stored 1 and compared with the hint 5, the distance from the wheel's
//   time 2, the level by its compares 6, the list's index 3, the link at its
//   tail 5 and the result 1: 108, 2 x 108.
//
// Floor 858 for the sender, on the road the super-packets' paragraph above
// lays out:
// - the tracking and NAT hooks of each super-packet out, whose TCP tracker
//   holds its one 65160-byte segment to the windows in the same steps as a
//   segment's (656 x 1024 / 65160 = 10), and of a round's two ACKs in (2 x
//   656 x 1024 / (255 x 1448) = 3), and the TCP tracker's sum of each ACK
//   at pre-routing (0: its 8 words loaded by one load-multiple with the
//   frame that saves and restores the registers it takes 5 and added 8,
//   with the pseudo-header's and folded 10, 2 x 23 x 1024 / (255 x 1448));
// - the KB copied from the writer into the send pages, as the reader's copy
//   (348);
// - each page's copy piece: the call copies up to a page's end, and a page
//   starts on a line and ends at a line's end, so only a super-packet's end
//   puts bytes beside a piece's lines, which the floor leaves out (10 x
//   1024 / 4096 = 2: the head's byte and word counts made from the
//   destination's offset, compared with the length and tested, and the
//   tail's made and tested);
// - each super-packet's buffer, allocated by the send call with no linear
//   room and freed by the ACK that covers it, at the allocation pair's
//   floor (136 x 1024 / 65160 = 2), the clone handed to IPv4 output at the
//   fast-clone companion's (97 x 1024 / 65160 = 1), and what a fast-clone
//   lead does beyond that pair, as the lead of a segment's buffer did (10 x
//   1024 / 65160 = 0);
// - each page piece added by the send call, at least one a page (62 x 1024 /
//   4096 = 15: the tail's room from the size goal and its length 4, bounded
//   by what the call has left 2, the linear-room test 2; the fragment count
//   loaded and the merge test, the last fragment's page and end against the
//   cached page and offset and the offset below 4096, 6; the 18-fragment
//   test 2; the cached page's full test and its offset taken 3; the copy
//   bounded by the page's rest 3; the memory reserved, the forward
//   allocation compared and lowered 4; the fragment's page, offset and size
//   stored and the count raised 5; the cache's test and the offset stored
//   3; the length, paged length, memory charge and queued memory raised 12;
//   queued_seq and end_seq raised 6; the segment count cleared 1; the
//   copy's result tested for a fault 2, the user cursor raised and compared
//   with the buffer's end 3, the full-segment and forced-push tests 4);
// - each super-packet queued by the send call (38 x 1024 / 65160 = 0: the
//   queued memory against the send buffer 3; the size rounded and the
//   headroom reserved for no linear room 4; the charge reserved 3; the
//   partial-checksum state 2; the control block's seq, end_seq, ACK flag
//   and sacked 5; the buffer linked at the write queue's tail 8, as the
//   receive queue's link; the send-head and highest-SACKed tests 4; its
//   memory charged, the queued memory raised and the forward allocation
//   lowered 6; the push bit cleared 2; the count cleared 1);
// - the send pages: each 4096 bytes a page of order 0 allocated by the send
//   call and freed when its last reference goes, at the order-0 round's
//   floor in tests/kernel/mm/page_alloc_test.cpp (120 x 1024 / 4096 = 30),
//   and each piece's page reference, which its fragment holds, dropped when
//   the ACK frees the super-packet, where a page a piece fills whole keeps
//   the allocation's reference for its fragment and takes none: one of a
//   page's drops, this one or a segment fragment's below, is its last,
//   whose count lowered and tested the order-0 round's free prices, so this
//   drop's count is taken as that one's (4 x 1024 / 4096 = 1: the release's
//   step through the fragments 3 and the page found 1);
// - the send loop and TCP's header once a super-packet (211 x 1024 / 65160 =
//   3: the segment's count, which the send call leaves 0, made anew, the
//   shared area and the count loaded, tested and branched on 4, the length
//   against the MSS 1, the count made by a division rounded up 3, the size
//   and type stored 3; the quota, window and Nagle tests 12; the deferral's
//   tests, the congestion state, the FIN flag and the mark's age 6, the
//   limit from the window left and the quota 6, compared with the route's
//   largest size and with the super-packet, not the last queued, 6, and the
//   limit the split test takes made and compared 6; the congestion module's
//   time-stamp flag loaded through its operations and tested 4; the
//   established options chosen, the timestamp bit tested 2 and the SACK
//   count and D-SACK mark loaded, combined and tested 4; the segments in
//   flight, the four counts loaded and combined 7 and tested 2; the header
//   pushed, the data pointer and length loaded, moved and stored and the
//   transport header set 7, and the push's test that the data stays above
//   the head, the head loaded, compared and branched on 3; the clone's
//   write charge, owner and release hook stored 4 and the charge raised in
//   a reservation loop 5, and its release when the device layer frees the
//   clone, the hook called 3, owner and charge loaded 2, the charge lowered
//   in a reservation loop 4 and tested for the last 2; the header's five
//   words 10; the timestamp option's three 6; the window chosen as in the
//   receive benchmark 20, and the header's window from it, the current
//   window made from rcv_wup, rcv_wnd and rcv_nxt and kept from going
//   negative 6 and compared 2, rcv_wnd and rcv_wup stored 2, the scale
//   loaded and tested 2, bounded and scaled 4, the zero-window test 2; the
//   urgent mode's test 4; the ECN flag's 3; the sum's hand-off through the
//   family's send_check 4 and the pseudo-header's sum for the device 8; the
//   quick-ACK count tested 3 and the delayed-ACK state cleared 3; the
//   data's sending noted, the slow-start-after-idle setting and packets_out
//   tested 5, lsndtime stored from the clock 3 and the ping-pong test 5;
//   "OutSegs" tested against snd_nxt 4 and counted 4; the hand-off to the
//   network output 4 and its result tested 2; the send head, snd_nxt and
//   packets_out moved 6, the retransmit timer's test 3);
// - the super-packet's network output, the ACK's above less the eTSEC
//   transmit, which its segments take below (299 x 1024 / 65160 = 4: the
//   IPv4 header 12, its identification 8, its sum 14, the route's output 3,
//   the output to the link header 51 and dev_queue_xmit 216, less the
//   driver's call through its pointer and its return, which the first
//   segment's frame counts, -5), and its
//   route, which that output, taken from the echo reply's, leaves out (14 x
//   1024 / 65160 = 0: the buffer's route loaded and tested, none 3, the
//   socket's cached route loaded and tested 3 and its retired mark loaded
//   and tested 3, its reference raised in a reservation loop 4 and stored
//   in the buffer 1);
// - the super-packet's segmentation once a super-packet (80 x 1024 / 65160 =
//   1: in the device layer, the link header set, its length made and pulled
//   5, the checksum state tested 2, the protocol's bucket and its handler's
//   type, bound device and segment slot tested 8, the device's take test 4,
//   the data pushed back to the network header 2, the handler called
//   through its pointer 4 and the data pushed back to the link header after
//   2, the list attached with the destructor saved and replaced 4 and, at
//   the list's end, restored 2; IPv4's type and checksum-offload tests 4,
//   its header's length tested and pulled 4, the transport's segmentation
//   called 2 and the header pushed back 2; TCP's 20 bytes and header length
//   tested and pulled 6, the MSS against the payload 3, the device's take
//   test 4, the sum's delta made 4 and the last segment's sum moved with
//   its own length 8; skb_segment's header length from the link header to
//   the data, the data pushed back, the headroom and the scatter-gather bit
//   8 and the list returned 2);
// - each segment's buffer, allocated by skb_segment and freed by the reclaim
//   of its frame, at the allocation pair's floor, its area of 160 bytes,
//   the 66 header bytes with the super-packet's headroom, and the shared
//   record from "kmalloc-1024" at that floor's kmalloc pair (136 x 1024 /
//   1448 = 96);
// - the processor's slots refilled in skb_segment's run of allocations: it
//   makes a super-packet's 45 buffers in one call with no free between, and
//   a slot holds at most one slab's free objects, 8 areas to an order-1
//   slab of "kmalloc-1024" and 21 headers to an order-0 slab of
//   "skbuff_head_cache", whose 176 bytes take a 192-byte slot on the line,
//   so the run takes at least 6 area slabs and 3 header slabs, 5 + 2
//   refills, whatever the reclaims left; each is at least the slab round of
//   the eTSEC receive floor (tests/kernel/drivers/net/gianfar_bench_test.cpp:
//   the slow free that finds the slab full and its add to the partial list,
//   and the slow allocation that makes it the slot's, 158), as a slab the
//   slot takes has either had a free reach it while not the slot's or is
//   made from pages, dearer. A super-packet split at the window cuts its run
//   in two, which saves at most two refills and costs one more pass through
//   the super-packets' own items, their hooks' 656 alone above the 2 x 158,
//   so these are shared with those at 45 segments a super-packet (1106 x
//   1024 / 65160 = 17: 7 x 158);
// - skb_segment's own steps for each segment (75 x 1024 / 1448 = 53: the
//   payload's length from the MSS and the bytes left, and its linear part,
//   none, 6; the chain test 2; the allocation's result tested 2, the size
//   it takes being the allocation pair's; the header's bytes put, the tail
//   and length raised and tested against the end 6; the segment linked
//   after the previous 3; the header fields, moved in at least two runs of
//   whole words by load- and store-multiples 4 with the protocol 2, the
//   route, security path, tracking and reassembly pointers tested 8 and the
//   route's and the tracking's references raised in reservation loops 8;
//   the link-header length 2; the checksum start moved by the headrooms'
//   difference 3; the three header pointers 6; the 66 header bytes copied,
//   a halfword loaded and stored and sixteen words moved by one load- and
//   one store-multiple, with the two cursors 6; the first fragment's offset
//   and size cut and the last's size 6; the fragment count stored 1;
//   data_len, len and the charge 7; the offset stepped and the end tested
//   3) and for each page fragment, one a segment at least and one more for
//   each page end inside it, where the stream's page ends meet a segment's
//   end at most once in 181, 1448 and 4096 sharing no factor but 8 (10 x
//   1024 / 1448 + 10 x 1024 x 180 / (4096 x 181) = 9: the entry's three
//   words moved by a load- and a store-multiple 2, its page's reference
//   raised in a reservation loop with the page found 5, the fragment loop
//   3);
// - the TCP and IPv4 headers each segment gets (40 x 1024 / 1448 = 28: the
//   TCP header found 1, FIN and PSH cleared, or on the last CWR, the flag
//   byte loaded, masked and stored 3, the sum moved by the delta, loaded,
//   added with carry, folded and stored 6, the next's seq from this one's
//   and the MSS 3, the loop 3; the IPv4 header found 1, the identification
//   raised by one and stored 3, the total length from the segment's less
//   the link header stored 3, the header sum made anew, the field cleared,
//   its five words loaded by a load-multiple, added with carry, folded,
//   complemented and stored 14, the loop 3);
// - the device layer's hand-over of each segment, 14 a segment and 9 more
//   for 44 of a super-packet's 45, 14 x 45 + 9 x 44 a super-packet (1026 x
//   1024 / 65160 = 16: the segment taken off the list and the list's head
//   moved 4, the stopped and segments-left tests 4, the list's end tested
//   2, the step back 1, the result's further tests, against the error bits
//   and busy, 3; and for all but the one segment a super-packet's
//   dev_queue_xmit prices, the route-release flag tested 3 and the driver's
//   result with the queue's stamp and the owner test 6, the driver's call
//   through its pointer being the frame's below, a share least at 45
//   segments a super-packet, as the super-packets' own items are);
// - each segment's route dropped before the driver, the device being so
//   flagged (12 x 1024 / 1448 = 8: the route loaded and tested 3, its count
//   lowered unless at or below zero, in a reservation loop with that test
//   6, the old count tested 2 and the field cleared 1), and its tracking
//   reference dropped at its release, the pointer found set and the count
//   lowered in a reservation loop and tested for the last (6 x 1024 / 1448
//   = 4);
// - the eTSEC transmit and reclaim of each segment's frame (179 x 1024 / 1448
//   = 126: a linear frame's at that benchmark's floor 193, less the free of
//   a buffer another holder keeps 10, which the segment's own release above
//   replaces, less the three steps the reclaim takes once a walk, which
//   that benchmark's walk of one frame counts with it, the next slot's
//   empty test that ends the walk 3, the queue's stopped test 3 and the
//   position stored 1, -7, and the last descriptor's position found from
//   the fragment count with the ring's wrap 3), those three once a walk, at
//   least one walk a round for its frames (7 x 1024 / (255 x 1448) = 0),
//   each page fragment's descriptor, counted as skb_segment's fragments
//   are, one a segment, 512 in 181 pages' bytes, and one for 180 of their
//   181 page ends (28 x 1024 x (512 + 180) / (4096 x 181) = 26: the
//   fragment's page made a bus address with its
//   offset and stored 4, its status word, ready over the length with the
//   wrap bit kept and on the last the last and interrupt bits, 6, the fill
//   position advanced with its wrap test 4 and the loop 3; at the reclaim,
//   the descriptor cleared but its wrap bit 4, the position advanced with
//   its wrap test 4 and the loop 3), and the frame control block through
//   which the eTSEC sums the segment, as the receiver's ACK's (23 x 1024 /
//   1448 = 16);
// - each fragment's page reference, taken by skb_segment above and dropped at
//   the segment's release, counted as there (10 x 1024 / 1448 + 10 x 1024 x
//   180 / (4096 x 181) = 9: the count lowered in a reservation loop and
//   tested for the last 6, the page found 1, the release's step through the
//   fragments 3);
// - the round's two ACKs, each received through the eTSEC poll and IPv4 at
//   their floors 313 and 108, through header prediction as the in-order
//   segment is, the prediction 15, the timestamp option 12, the value
//   against the stored one 4 and the length against the header length 2,
//   with its timestamp kept at the window edge 9, processed in 157 more and
//   36 a super-packet it covers (the advance tested and flagged 3 and the
//   byte-counting setting tested 2; the prior FACK count kept and the
//   packets in flight made from the four counts 7; the fast path's
//   slow-path flag tested 2, the window's sequence and snd_una stored 2,
//   the window flag set 1, the congestion event's hook loaded and tested 3,
//   "TCPHPAcks" counted 4; the soft error and the probe count cleared 2,
//   the ACK's time stored from the clock 3; the outstanding count tested 2;
//   the walk of the acknowledged super-packets, each: the send head
//   compared 3, its end against snd_una 3, its count loaded 1, its
//   retransmission tags tested 2, the congestion RTT from its send time 3,
//   its time stamp kept 2, the sequence RTT tested and set 3, its SACK tag
//   tested and the reorder bound lowered 4, its SACKed and lost tags tested
//   2, out_packets lowered by its count 3 and the total raised 1, its SYN
//   flag tested and the acknowledged flag set 3, the three hints compared
//   with it 6, 36; the walk's stop at the send head 3, the urgent pointer
//   compared 4, the stop segment's SACK tag 3 and the probe size tested 2;
//   the RTT from the echoed timestamp, the option and its value tested 3
//   and the sample made 2, the estimator's zero and first-sample tests 4,
//   the error from srtt 3, srtt stored 2, the error's sign tested 1, the
//   deviation moved 5 and compared with its maximum 3, the window mark
//   compared with snd_una 3, the RTO made and bounded 5 and stored with the
//   backoff cleared 2; the retransmit timer, segments outstanding tested 2,
//   the RTO bounded and the expiry made 4, the timer found pending at that
//   expiry, the ACKs of a flight coming within one tick, and left alone,
//   its link and expiry loaded and tested 6; with SACK, the reorder bound
//   against the prior FACK count 3, the lost-hint count lowered by the
//   delta 5 and the FACK count 4; the congestion module's packets-acked
//   hook loaded, tested and called 5, its RTT chosen 6, CUBIC's state test
//   and delayed-ACK ratio 8; the empty flight's consistency test 2 and the
//   F-RTO phase tested 2; the dubious-ACK test 6, the growth conditions 6,
//   the module's window growth called 5 and returning at its window-limited
//   test 8, the window stamped 2; forward progress tested 2 and the route's
//   neighbour confirmed, its entry loaded 2, the clock read 2 and stored
//   1), each super-packet it covers taken off the write queue, unlinked,
//   its links loaded and stored and the count lowered 7, its queued memory
//   given back to the forward allocation 6 and the queue marked shrunk 3,
//   16, and the data-send check after it, the send head and the state
//   tested on the way into the send loop (whose tests the super-packets'
//   item prices) 5, the shrunk mark tested and cleared 4 and the file's
//   no-space flag tested 4: 633 an ACK and 52 a super-packet it covers, and
//   the retransmit timer moved once a round, as a round's ACKs come a round
//   after the last round's, at the receiver's price for the tracker's timer
//   move, 108, for the 6 of finding it pending (1368 x 1024 / (255 x 1448)
//   = 3: 2 x 633 + 102; and 52 x 1024 / 65160 = 0 for the super-packets).
//   An ACK that ends inside a super-packet of more than one segment trims
//   its head. The poll's ACK of a round ends at a super-packet's end where
//   a split at the window made that super-packet two segments long, but
//   the at least 314 ACKs of rounds of 255 against the at least 258
//   super-packets of at most 45 segments that carry them leave at least 56
//   ACKs ending inside one (the some 278 of smaller rounds at least 20), each
//   further super-packet end costing a pass through the super-packets' items,
//   dearer than a trim (56 x 70 / 16384 = 0: the super-packet's count tested
//   for one 3 and snd_una compared with its seq 3; the trim, the data's
//   private test 3, the first page fragment's size against the bytes 3, its
//   offset raised and its size lowered 6, len and data_len lowered 6, seq
//   raised 3, the size charged, the queued memory and the forward allocation
//   moved 9, the count made anew, the length against the MSS 2, a division
//   rounded up 3 and stored 1, and the result 1; the acknowledged count from
//   the old and the new counts 2 and tested 2, and the partly acknowledged
//   mark set 3; and the trim's super-packet taken through the walk's
//   accounting of an acknowledged segment a second time, some 20; a trim
//   would still come to none a KB at up to 16384 / 56, some 290);
// - each ACK's input route found in the route cache, as the receiver's
//   segment's (0: 2 x 107 x 1024 / (255 x 1448));
// - TCP's entry of each ACK, as the receiver's of a segment (2 x 201 x 1024 /
//   (255 x 1448) = 1);
// - the ACKs the windows' growth takes beyond the rounds' two, at least
//   314 - 91 = 223 over the bench's 16 MB (the amount in flight above: the
//   receiver's window threshold's raises, each an ACK of its own, with the
//   rounds), each as the rounds' items price an ACK: the eTSEC poll, IPv4
//   and TCP's processing 633, the tracking and NAT hooks 656 and the
//   tracker's sum 23, the input route 107 and TCP's entry 201, 1620 (223 x
//   1620 / 16384 = 22); and the congestion window's growth on the ACKs that
//   make it, at least 252 of them for the 255 in flight the rounds need,
//   where the rounds' items price the window-limited test's early return
//   (252 x 23 / 16384 = 0: the window against ssthresh 3; HyStart's setting
//   tested and the round's end compared with the ACK 5; slow start's
//   byte-counting and limited-slow-start settings tested 4; the counter
//   raised by the window, compared with it, lowered and stored 6; the clamp
//   compared and the window raised and stored 5);
// - the write call once per 64 KB (1: as the read call's);
// - the switch back to the writer once a round: the writer neither waits for
//   memory nor sends, the queue keeping a round in flight and at least a
//   round unsent under the send buffer's ceiling, so the receive thread
//   preempts it for the round and switches back to it after, at the wake-up
//   plus switch's share for the switch (416 x 1024 / (255 x 1448) = 1). A
//   writer that waits for memory adds the rest of a wake-up, 294, once a
//   wait;
// - one interrupt and one wake-up of the receive thread a round, at the
//   interrupt round trip's floor 264 and the wake-up plus switch's 710, its
//   poll taking the receiver's two ACKs of a round and completing itself
//   (974 x 1024 / (255 x 1448) = 2);
// - the sends the round's ACKs make: each round's ACKs send the next round
//   from the queue's unsent super-packets, and the writer appends behind
//   unsent ones and never sends itself, so no transmit event of its
//   interrupts; the frames the ACKs send are reclaimed by a later poll,
//   which finds them reclaimed with no frame and runs once more, the
//   receive benchmark's round (101 x 1024 / (255 x 1448) = 0). A writer
//   that sends, with the queue's unsent super-packets gone, adds the
//   transmit interrupt of its first frame once a round, the round trip 264,
//   the thread's wake-up plus switch 710 and the switch back 416;
// - the transmit ring's stall, where one ACK sends more than 128 segments: a
//   segment takes two descriptors at least, its header buffer and a page
//   fragment, the ring holds 256, and no reclaim runs while a softirq's
//   sends fill it, so the ring fills and the segments left wait for a
//   reclaim. The read call's ACK that sends five whole super-packets, 225
//   segments with at least 78 page ends inside them, fills 528 descriptors
//   or more and stalls twice; on the road of rounds up to 255, the poll's
//   ACK sends at most 46 segments, the 44 a deferral held and the 2 it
//   covers, and the read call's at least 209, 490 descriptors or more, and
//   that stalls once, the least, priced once a round (0: 302 x 1024 / (255
//   x 1448): the last descriptor
//   taken, the queue stopped in a reservation loop and the FIFO error
//   counted 7; the device layer's busy return with segments left 2; the
//   discipline's requeue, the result against busy 2, the held buffer stored
//   1, the requeue and packet counts raised 6, the scheduled bit set in a
//   reservation loop 5, interrupts off and on 3, the discipline linked at
//   the output list's tail 4, NET_TX raised 3 and the answer 1; the reclaim
//   in one more pass of the poll, which the pass that reclaims the last
//   round's frames asks for, at the receive benchmark's round less its
//   completion 71; the queue's wake, its stopped bit cleared in a
//   reservation loop 4, the free descriptors tested 2 and the scheduled bit
//   found set 3; NET_TX's run, its pending bit found and its handler called
//   through the vector 8, the two lists tested 4 and the output list taken
//   with interrupts off 6, the root lock taken and released 38, the
//   scheduled bit cleared in a reservation loop 5, the running bit taken
//   and cleared 12, the run loop's tick noted and compared with the
//   reschedule test 6, the held buffer, its queue's stopped-or-frozen test,
//   the buffer cleared and the count lowered 10, the hand-over as
//   dev_queue_xmit's, the root lock released and retaken 38, the
//   own-locking test 3, the transmit lock with its owner 42, the
//   stopped-or-frozen test 3 and the result's tests and answer 6, the
//   device layer's segment-list test 2 and the last restart's held and
//   dequeue tests finding none 5). Its share of a round is below one a KB,
//   and a round whose ACKs each send 128 segments or fewer takes none.
//   Beyond the refills priced above, the allocator's slow paths for the
//   segments' buffers, the slow frees past one a slab the slot takes and
//   the slabs made from pages, and those for the super-packets' buffers are
//   left out: how many of a reclaim's frees find the processor's slab turns
//   on how the reclaims fall between the ring's fills, which the floor does
//   not bound.
//
// As built, profiled per KB on each board (the bench's totals move by some
// 5% from run to run, and more with the host's load, with how many frames
// each poll and wake-up finds; the profiles' runs find more than the
// bench's): the sender some 2560, its route segmenting in software, the
// receiver some 3450-3550 outside its idle task. Connection tracking and the
// NAT hooks take some 250 on the sender, which passes each super-packet
// through them once and its ACKs one by one, and 950 on the receiver (the
// tracking lookup with its tuple hash 350-410, the TCP tracker 260-310, the
// hook walks 100-120, the NAT hooks 55-65, the confirmation, refresh and
// defragmentation hooks and the receiver's timer moves, as its ACKs clear
// the unacknowledged data and the next segment sets it, the rest); the
// receiver's sum of each segment at pre-routing 350; the copies 440 to the
// reader and 370 from the writer. The segments that arrive while the reader
// runs wait on the receive queue and the next read takes them from it (some
// 110 a segment in tcp_recvmsg), which the profiles find for most segments.
// The sender's super-packets carry some 17 segments each, nearly all split
// off at the windows' edge; their segmentation takes some 265 (the segments
// cut with their page fragments 110, the header fields copied into each 65,
// some 95 a segment, the IPv4 and TCP headers made anew for each 50, the
// device layer's walk of the segments 30, the split at the window 10); the
// eTSEC transmit of each segment's header and page fragments some 205 (290 a
// frame, all through the driver's full path) and its reclaim 100; IPv4
// output and dev_queue_xmit some 30; the buffers some 420 (the frees 105,
// the segments' allocations and headers 80, the slab's slow paths 100, the
// page references and pages 70); the TCP send side some 110; the ACK
// processing some 200, of which trimming the acknowledged head off a
// super-packet 50 (some 210 an ACK).
// The receiver sends one ACK per 2.2-2.3 segments: nine in ten by the
// every-second-segment rule (a reader waiting in its read call takes most
// segments straight, so the window stays open), the rest in quick-ACK mode
// (window growth sets the count to 1), by the read's check of more than
// one segment since the last window, and by the delayed-ACK timer.
#define MAX_PORTS 8
#define CHUNK 65536
#define PERIOD 65521

static unsigned char table[PERIOD];
static unsigned char buf[CHUNK];

static int file_has(const char *path, const char *text) {
    const char *all = xtest_file_text(path);
    return all && strstr(all, text) != 0;
}

static unsigned long env_number(const char *name, unsigned long dflt) {
    const char *v = getenv(name);
    return v && *v ? strtoul(v, NULL, 10) : dflt;
}

static int ports_list(unsigned *ports) {
    const char *v = getenv("tcpwire_ports");
    int n = 0;
    while (v && *v && n < MAX_PORTS) {
        char *end;
        ports[n++] = (unsigned)strtoul(v, &end, 10);
        v = *end == ',' ? end + 1 : end;
        if (end == v && *v)
            break;
    }
    return n;
}

// The byte at offset i of every connection's stream: a table whose prime
// period matches no segment size, and the offset's 64 KB block.
static inline unsigned char pattern(unsigned long i) {
    return table[i % PERIOD] ^ (unsigned char)(i >> 16);
}

static void pattern_fill(unsigned long at, size_t n) {
    for (size_t k = 0; k < n; k++)
        buf[k] = pattern(at + k);
}

// A named counter of /proc/net/netstat or /proc/net/snmp: the value under
// NAME in the line after the header line that holds it; -1 when absent.
static long counter(const char *name) {
    static const char *const files[] = { "/proc/net/netstat", "/proc/net/snmp" };
    for (unsigned f = 0; f < 2; f++) {
        char text[8192];
        if (xtest_file_read(files[f], text, sizeof(text)) < 0)
            continue;
        char *line = text;
        while (line && *line) {
            char *next = strchr(line, '\n');
            if (next)
                *next++ = 0;
            // A header line: "Prefix: Name Name ...", its values in the next.
            char *values = next;
            char *vend = values ? strchr(values, '\n') : NULL;
            if (vend)
                *vend = 0;
            int col = 0, found = -1;
            char *save = NULL;
            for (char *w = strtok_r(line, " ", &save); w; w = strtok_r(NULL, " ", &save), col++)
                if (!strcmp(w, name))
                    found = col;
            if (found >= 0 && values) {
                save = NULL;
                col = 0;
                for (char *w = strtok_r(values, " ", &save); w; w = strtok_r(NULL, " ", &save), col++)
                    if (col == found)
                        return strtol(w, NULL, 10);
            }
            line = vend ? vend + 1 : NULL;
        }
    }
    return -1;
}

static const char *const sender_counters[] = {
    "RetransSegs", "TCPFastRetrans", "TCPTimeouts", "TCPSackRecovery", "TCPDSACKRecv",
    "TCPDSACKUndo", "TCPLossUndo", "TCPSpuriousRTOs", "TCPSACKReorder",
};
static const char *const receiver_counters[] = { "TCPDSACKOldSent", "TCPDSACKOfoSent" };
#define COUNTERS 9

static void counters_take(struct xtest *t, const char *const *names, unsigned n, long *out) {
    for (unsigned i = 0; i < n; i++) {
        out[i] = counter(names[i]);
        if (out[i] < 0)
            XT_FAIL(t, "no counter %s", names[i]);
    }
}

static void counters_print(unsigned port, const char *const *names, unsigned n, const long *before) {
    char line[512];
    int len = snprintf(line, sizeof(line), "tcp_wire: port %u counters", port);
    for (unsigned i = 0; i < n; i++)
        len += snprintf(line + len, sizeof(line) - (size_t)len, " %s %+ld", names[i],
                        counter(names[i]) - before[i]);
    printf("%s\n", line);
    fflush(stdout);
}

// The frames eth0 has sent, from /proc/net/dev; -1 when absent.
static long eth0_tx_frames(void) {
    char text[4096];
    if (xtest_file_read("/proc/net/dev", text, sizeof(text)) < 0)
        return -1;
    const char *p = strstr(text, "eth0:");
    if (!p)
        return -1;
    p += 5;
    // Eight receive fields, then the sent bytes and frames.
    long v = -1;
    for (int i = 0; i < 10; i++)
        v = strtol(p, (char **)&p, 10);
    return v;
}

// The run time of every task so far, in time-base ticks (its schedstat's
// first field is nanoseconds: 2.5 a tick at 400 MHz).
static unsigned long long run_ticks(void) {
    unsigned long long ns = 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        char path[64], text[128];
        snprintf(path, sizeof(path), "/proc/%s/schedstat", e->d_name);
        if (xtest_file_read(path, text, sizeof(text)) > 0)
            ns += strtoull(text, NULL, 10);
    }
    closedir(d);
    return ns * 2 / 5;
}

static struct sockaddr_in addr(const char *ip, unsigned port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(ip);
    return a;
}

static void receive_all(struct xtest *t, unsigned *ports, int n, int bench) {
    int lfd[MAX_PORTS];
    for (int i = 0; i < n; i++) {
        lfd[i] = socket(AF_INET, SOCK_STREAM, 0);
        XT_ASSERT(t, lfd[i] >= 0);
        int one = 1;
        XT_EXPECT_OK(t, setsockopt(lfd[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)));
        struct sockaddr_in a = addr("0.0.0.0", ports[i]);
        XT_ASSERT(t, bind(lfd[i], (struct sockaddr *)&a, sizeof(a)) == 0);
        XT_ASSERT(t, listen(lfd[i], 1) == 0);
    }
    printf("tcp_wire: listening\n");
    fflush(stdout);
    for (int i = 0; i < n; i++) {
        long before[COUNTERS];
        counters_take(t, receiver_counters, 2, before);
        int fd = accept(lfd[i], NULL, NULL);
        XT_ASSERT(t, fd >= 0);
        unsigned long long t0 = run_ticks();
        unsigned long got = 0, bad = (unsigned long)-1;
        for (;;) {
            ssize_t r = read(fd, buf, CHUNK);
            if (r < 0 && errno == EINTR)
                continue;
            XT_EXPECT(t, r >= 0);
            if (r <= 0)
                break;
            for (ssize_t k = 0; !bench && bad == (unsigned long)-1 && k < r; k++)
                if (buf[k] != pattern(got + (unsigned long)k))
                    bad = got + (unsigned long)k;
            got += (unsigned long)r;
        }
        unsigned long long t1 = run_ticks();
        char verdict[64];
        int len = bad == (unsigned long)-1 ? snprintf(verdict, sizeof(verdict), "ok %lu\n", got)
                                           : snprintf(verdict, sizeof(verdict), "bad at %lu\n", bad);
        XT_EXPECT_EQ(t, write(fd, verdict, (size_t)len), len);
        close(fd);
        close(lfd[i]);
        printf("tcp_wire: port %u received %lu bytes: %s", ports[i], got, verdict);
        counters_print(ports[i], receiver_counters, 2, before);
        XT_EXPECT(t, bad == (unsigned long)-1);
        if (bench)
            xtest_bench("TCP bulk transfer between two boards, receiver, per KB", t1 - t0,
                        got / 1024, 1920);
    }
}

static int connect_retrying(struct xtest *t, unsigned port) {
    struct sockaddr_in a = addr("10.0.2.16", port);
    // The receiver may still be starting: tries for a minute and a half.
    time_t start = time(NULL);
    while (time(NULL) - start < 90) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            XT_FAIL(t, "socket: %s", strerror(errno));
            return -1;
        }
        if (connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0)
            return fd;
        int e = errno;
        close(fd);
        if (e != ECONNREFUSED && e != ETIMEDOUT && e != EHOSTUNREACH) {
            XT_FAIL(t, "connect to port %u: %s", port, strerror(e));
            return -1;
        }
        usleep(250000);
    }
    XT_FAIL(t, "port %u never answered", port);
    return -1;
}

static void send_all(struct xtest *t, unsigned *ports, int n, unsigned long total, int bench) {
    if (bench)
        pattern_fill(0, CHUNK);
    for (int i = 0; i < n; i++) {
        long before[COUNTERS];
        counters_take(t, sender_counters, COUNTERS, before);
        long frames0 = eth0_tx_frames(), segs0 = counter("OutSegs");
        int fd = connect_retrying(t, ports[i]);
        if (fd < 0)
            return;
        unsigned long long t0 = run_ticks();
        unsigned long sent = 0;
        while (sent < total) {
            size_t len = total - sent < CHUNK ? (size_t)(total - sent) : CHUNK;
            if (!bench)
                pattern_fill(sent, len);
            ssize_t w = write(fd, buf, len);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                XT_FAIL(t, "port %u: write after %lu bytes: %s", ports[i], sent, strerror(errno));
                break;
            }
            sent += (unsigned long)w;
        }
        XT_EXPECT_OK(t, shutdown(fd, SHUT_WR));
        char verdict[64] = "";
        ssize_t r = read(fd, verdict, sizeof(verdict) - 1);
        unsigned long long t1 = run_ticks();
        verdict[r > 0 ? r : 0] = 0;
        close(fd);
        printf("tcp_wire: port %u sent %lu bytes: %s", ports[i], sent, r > 0 ? verdict : "no verdict\n");
        counters_print(ports[i], sender_counters, COUNTERS, before);
        char want[64];
        snprintf(want, sizeof(want), "ok %lu\n", total);
        XT_EXPECT(t, !strcmp(verdict, want));
        // The route segments in software: "OutSegs" counts each super-packet
        // once, the device each of its frames. Without loss the super-packets
        // carry several segments.
        long frames = eth0_tx_frames() - frames0, segs = counter("OutSegs") - segs0;
        XT_EXPECT(t, frames0 >= 0 && segs0 >= 0);
        printf("tcp_wire: port %u frames %ld sends %ld\n", ports[i], frames, segs);
        if (ports[i] == 5000 && frames <= 2 * segs)
            XT_FAIL(t, "port %u: %ld frames for %ld sends", ports[i], frames, segs);
        if (bench)
            xtest_bench("TCP bulk transfer between two boards, sender, per KB", t1 - t0,
                        sent / 1024, 858);
    }
}

static void tcp_wire_peer(struct xtest *t) {
    unsigned ports[MAX_PORTS];
    int n = ports_list(ports);
    XT_ASSERT(t, n > 0);
    int bench = (int)env_number("tcpwire_bench", 0);
    unsigned long total = env_number("tcpwire_kb", 4096) * 1024;
    unsigned x = 70;
    for (unsigned i = 0; i < PERIOD; i++) {
        x = x * 1103515245u + 12345u;
        table[i] = (unsigned char)(x >> 23);
    }
    if (file_has("/proc/cmdline", "ip=10.0.2.16"))
        receive_all(t, ports, n, bench);
    else
        send_all(t, ports, n, total, bench);
}

XTEST_SUITE(tcp_wire_peer, XTEST_CASE(tcp_wire_peer));
