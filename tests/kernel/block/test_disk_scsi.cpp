// The test disk's SCSI side: TEST UNIT READY, INQUIRY, READ CAPACITY(10),
// READ(10) and WRITE(10) on its medium, and CHECK CONDITION with fixed
// sense data for anything else or a range past the end.
#include <xumel/byteorder.h>
#include <xumel/highmem.h>
#include <xumel/string.h>

#include "test_disk.h"

// Answers one packet request on the spot: td_scsi_command picks the command by the first CDB byte,
// moves the data and leaves the outcome in rq->errors, rq->resid_len and the sense buffer. Replies
// built on the stack go out through td_rq_copy, while block data goes through td_rq_medium, which
// reads and writes the disk by byte offset. Both return the bytes they moved, and the residual is
// computed from that count. A refused command leaves through td_check_condition instead, which
// sets a residual of its own.
enum : u8 {
    TD_TEST_UNIT_READY = 0x00,
    TD_INQUIRY = 0x12,
    TD_READ_CAPACITY = 0x25,
    TD_READ10 = 0x28,
    TD_WRITE10 = 0x2A,
};

#define TD_CHECK_CONDITION 0x02
#define TD_ILLEGAL_REQUEST 0x05
#define TD_ASC_INVALID_OPCODE 0x20
#define TD_ASC_LBA_OUT_OF_RANGE 0x21

// Nothing was moved, so the residual is the whole length; callers return at once, before the
// common residual line. Without a sense buffer the status alone tells of the failure.
static void td_check_condition(request *rq, u8 asc) {
    rq->errors = TD_CHECK_CONDITION;
    rq->resid_len = blk_rq_bytes(rq);
    if (!rq->sense)
        return;
    u8 *s = (u8 *)rq->sense;
    memset(s, 0, 18);
    s[0] = 0x70;
    s[2] = TD_ILLEGAL_REQUEST;
    // Byte 7 counts the bytes after it: 8 + 10 = 18, the length cleared above and reported below.
    s[7] = 10;
    s[12] = asc;
    rq->sense_len = 18;
}

// Moves up to len bytes between buf and the request's pages; the count.
static u32 td_rq_copy(request *rq, u8 *buf, u32 len, bool into_request) {
    u32 done = 0;
    bio *b;
    __rq_for_each_bio(b, rq) {
        biovec *v;
        int i;
        bio_for_each_segment(v, b, i) {
            if (done == len)
                return done;
            u32 n = min(v->bv_len, len - done);
            u8 *data = (u8 *)page_address(v->bv_page) + v->bv_offset;
            if (into_request)
                memcpy(data, buf + done, n);
            else
                memcpy(buf + done, data, n);
            done += n;
        }
    }
    return done;
}

// The medium through the request's pages, sector by sector.
static u32 td_rq_medium(test_disk *d, request *rq, u64 off, u32 len, bool write) {
    u8 sector[512];
    u32 done = 0;
    bio *b;
    __rq_for_each_bio(b, rq) {
        biovec *v;
        int i;
        bio_for_each_segment(v, b, i) {
            u8 *data = (u8 *)page_address(v->bv_page) + v->bv_offset;
            // A 1024-byte segment with len 1536 takes two steps of 512 and the next segment one
            // more. Once done reaches len, the segments left are walked without moving anything.
            for (u32 at = 0; at < v->bv_len && done < len;) {
                u32 n = min(min(v->bv_len - at, len - done), (u32)sizeof(sector));
                if (write) {
                    memcpy(sector, data + at, n);
                    td_write_bytes(d, off + done, sector, n, false);
                } else {
                    td_read_bytes(d, off + done, sector, n);
                    memcpy(data + at, sector, n);
                }
                at += n;
                done += n;
            }
        }
    }
    return done;
}

int td_scsi_command(test_disk *d, request *rq) {
    const u8 *cdb = rq->cmd;
    rq->errors = 0;
    rq->resid_len = 0;
    d->scsi_timeout = rq->timeout;
    d->scsi_opcode = cdb[0];
    u32 moved = 0;
    switch (cdb[0]) {
    case TD_TEST_UNIT_READY:
        break;
    case TD_INQUIRY: {
        u8 inq[36] = {};
        inq[2] = 5;  // version
        inq[3] = 2;  // response format
        inq[4] = 31; // additional length
        memcpy(inq + 8, "XUMEL   TEST DISK       0001", 28);
        // The allocation length caps the reply: 255 gives all 36 bytes, 5 only the first 5.
        u32 want = min<u32>(get_unaligned_be16(cdb + 3), sizeof(inq));
        moved = td_rq_copy(rq, inq, min(want, blk_rq_bytes(rq)), true);
        break;
    }
    case TD_READ_CAPACITY: {
        u8 cap[8];
        u64 last = d->sectors - 1;
        // The last sector goes out big-endian in two halves, 0x12344 as 0x0001 and 0x2344. One
        // that needs more than 32 bits is reported as 0xFFFFFFFF.
        put_unaligned_be16((u16)((last > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)last) >> 16), cap);
        put_unaligned_be16((u16)(last > 0xFFFFFFFFull ? 0xFFFFu : (u32)last), cap + 2);
        put_unaligned_be16(0, cap + 4);
        put_unaligned_be16(512, cap + 6);
        moved = td_rq_copy(rq, cap, min<u32>(sizeof(cap), blk_rq_bytes(rq)), true);
        break;
    }
    case TD_READ10:
    case TD_WRITE10: {
        u64 lba = get_unaligned_be32(cdb + 2);
        u32 blocks = get_unaligned_be16(cdb + 7);
        // The sum is 64-bit, so 0xFFFFFFFF + 1 does not wrap to 0 and slip under the limit.
        if (lba + blocks > d->sectors) {
            td_check_condition(rq, TD_ASC_LBA_OUT_OF_RANGE);
            return 0;
        }
        moved = td_rq_medium(d, rq, lba << 9, min(blocks << 9, blk_rq_bytes(rq)), cdb[0] == TD_WRITE10);
        break;
    }
    default:
        td_check_condition(rq, TD_ASC_INVALID_OPCODE);
        return 0;
    }
    // An INQUIRY with a 96-byte buffer moves 36 bytes and leaves a residual of 60.
    rq->resid_len = blk_rq_bytes(rq) - moved;
    return 0;
}
