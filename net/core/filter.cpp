// Socket packet filters: validation of classic BPF programs into a dense
// internal code, the interpreter with this system's ancillary loads, and
// attaching, detaching and running a socket's filter.
#include <net/filter.h>
#include <net/netdevice.h>
#include <net/sock.h>
#include <net/utils.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/netlink.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <asm/uaccess.h>

// The internal codes, dense so the interpreter switches through one table.
enum : u16 {
    // Numbering starts at 1 so that 0 can mean "no such code" in filter_code_of and lead to the
    // bad handler. A new code needs an entry in filter_codes and in the handler table, and a case
    // in sk_chk_filter if its operand has limits.
    F_RET_K = 1, F_RET_A, F_ALU_ADD_K, F_ALU_ADD_X, F_ALU_SUB_K, F_ALU_SUB_X, F_ALU_MUL_K,
    F_ALU_MUL_X, F_ALU_DIV_X, F_ALU_DIV_K, F_ALU_AND_K, F_ALU_AND_X, F_ALU_OR_K, F_ALU_OR_X,
    F_ALU_LSH_K, F_ALU_LSH_X, F_ALU_RSH_K, F_ALU_RSH_X, F_ALU_NEG, F_LD_W_ABS, F_LD_H_ABS,
    F_LD_B_ABS, F_LD_W_LEN, F_LD_W_IND, F_LD_H_IND, F_LD_B_IND, F_LD_IMM, F_LDX_W_LEN,
    F_LDX_B_MSH, F_LDX_IMM, F_MISC_TAX, F_MISC_TXA, F_LD_MEM, F_LDX_MEM, F_ST, F_STX, F_JMP_JA,
    F_JMP_JEQ_K, F_JMP_JEQ_X, F_JMP_JGE_K, F_JMP_JGE_X, F_JMP_JGT_K, F_JMP_JGT_X, F_JMP_JSET_K,
    F_JMP_JSET_X,
};

// The user's codes and what they become.
static const struct {
    u16 user;
    u16 internal;
} filter_codes[] = {
    { 0x00, F_LD_IMM },     { 0x01, F_LDX_IMM },    { 0x02, F_ST },         { 0x03, F_STX },
    { 0x04, F_ALU_ADD_K },  { 0x0c, F_ALU_ADD_X },  { 0x14, F_ALU_SUB_K },  { 0x1c, F_ALU_SUB_X },
    { 0x24, F_ALU_MUL_K },  { 0x2c, F_ALU_MUL_X },  { 0x34, F_ALU_DIV_K },  { 0x3c, F_ALU_DIV_X },
    { 0x44, F_ALU_OR_K },   { 0x4c, F_ALU_OR_X },   { 0x54, F_ALU_AND_K },  { 0x5c, F_ALU_AND_X },
    { 0x64, F_ALU_LSH_K },  { 0x6c, F_ALU_LSH_X },  { 0x74, F_ALU_RSH_K },  { 0x7c, F_ALU_RSH_X },
    { 0x84, F_ALU_NEG },    { 0x05, F_JMP_JA },     { 0x15, F_JMP_JEQ_K },  { 0x1d, F_JMP_JEQ_X },
    { 0x25, F_JMP_JGT_K },  { 0x2d, F_JMP_JGT_X },  { 0x35, F_JMP_JGE_K },  { 0x3d, F_JMP_JGE_X },
    { 0x45, F_JMP_JSET_K }, { 0x4d, F_JMP_JSET_X }, { 0x06, F_RET_K },      { 0x16, F_RET_A },
    { 0x07, F_MISC_TAX },   { 0x87, F_MISC_TXA },   { 0x20, F_LD_W_ABS },   { 0x28, F_LD_H_ABS },
    { 0x30, F_LD_B_ABS },   { 0x40, F_LD_W_IND },   { 0x48, F_LD_H_IND },   { 0x50, F_LD_B_IND },
    { 0x60, F_LD_MEM },     { 0x61, F_LDX_MEM },    { 0x80, F_LD_W_LEN },   { 0x81, F_LDX_W_LEN },
    { 0xb1, F_LDX_B_MSH },
};

// A linear search, made once per instruction at check time and not while packets are filtered.
// User code 0x00 is a real one, F_LD_IMM, so 0 stands for failure only as a result.
static u16 filter_code_of(u16 user) {
    for (const auto &c : filter_codes)
        if (c.user == user)
            return c.internal;
    return 0;
}

// Overwrites each code with its internal one in the same array, so a program may pass through here
// only once: a second pass would read internal codes as user codes. On -EINVAL the instructions
// before the bad one may already be rewritten, and sk_filter_attach frees the array. Jump offsets
// are unsigned and bounded here, so control only moves forward and a checked program ends.
extern "C" int sk_chk_filter(sock_filter *filter, int flen) {
    if (flen == 0 || flen > BPF_MAXINSNS)
        return -EINVAL;
    for (int pc = 0; pc < flen; pc++) {
        sock_filter *ftest = &filter[pc];
        u16 code = filter_code_of(ftest->code);
        switch (code) {
        case 0:
            return -EINVAL;
        case F_ST:
        case F_STX:
        case F_LD_MEM:
        case F_LDX_MEM:
            // The accesses to mem and the shifts 1u << k in sk_run_filter rely on this bound and
            // don't test it again.
            if (ftest->k >= BPF_MEMWORDS)
                return -EINVAL;
            break;
        case F_ALU_DIV_K:
            // div_k divides with no test of its own, so a constant zero must be stopped here. A
            // zero in X shows up only at run time, where div_x ends the program with 0.
            if (!ftest->k)
                return -EINVAL;
            break;
        case F_JMP_JA:
            // Compared with the count of instructions left, since pc + 1 + k could wrap for a huge
            // k. With flen 6 and pc 3 two are left: k = 1 reaches index 5, k = 2 is refused. On
            // the last instruction none is left, so every k fails.
            if (ftest->k >= (u32)(flen - pc - 1))
                return -EINVAL;
            break;
        case F_JMP_JEQ_K:
        case F_JMP_JEQ_X:
        case F_JMP_JGE_K:
        case F_JMP_JGE_X:
        case F_JMP_JGT_K:
        case F_JMP_JGT_X:
        case F_JMP_JSET_K:
        case F_JMP_JSET_X:
            // Both targets must lie inside the program, as either may be taken. These offsets are
            // 8 bits wide, so the sum can't overflow.
            if (pc + 1 + ftest->jt >= flen || pc + 1 + ftest->jf >= flen)
                return -EINVAL;
            break;
        }
        ftest->code = code;
    }
    // The loop has already rewritten the codes, so the last one is compared with internal values.
    // With a return at the end, straight-line execution can't run off the program.
    u16 last = filter[flen - 1].code;
    return last == F_RET_K || last == F_RET_A ? 0 : -EINVAL;
}
EXPORT_KSYM(sk_chk_filter);

// A negative k selects where a load looks: from -0x1000 up it is ancillary, from -0x100000 up to
// there it is an offset from the network header, and from -0x200000 up to there one from the link
// header. So -0x1000 + 8 asks for the interface index, and -0x100000 + 9 for byte 9 of the network
// header.
#define SKF_AD_OFF (-0x1000)
#define SKF_NET_OFF (-0x100000)
#define SKF_LL_OFF (-0x200000)
enum : int {
    SKF_AD_PROTOCOL = 0,
    SKF_AD_PKTTYPE = 4,
    SKF_AD_IFINDEX = 8,
    SKF_AD_NLATTR = 12,
    SKF_AD_NLATTR_NEST = 16,
};

// The bytes of a load: the packet's from its data start, or the linear
// data around the link or network header; null when out of reach.
static const u8 *load_pointer(const skbuff *skb, int k, unsigned size, void *buf) {
    // With k not negative, adding a size of at most 4 can't wrap the unsigned sum. Bytes in the
    // linear part are used in place; others are gathered into buf, which must hold size bytes and
    // outlive the use of the returned pointer.
    if (k >= 0) {
        if ((unsigned)k + size <= skb_headlen(skb))
            return skb->data + k;
        if (skb_copy_bits(skb, k, buf, (int)size))
            return nullptr;
        return (const u8 *)buf;
    }
    const u8 *ptr;
    // FILTER_LOAD and ldx_b_msh deal with k from SKF_AD_OFF up before they call, so those values
    // don't arrive here.
    if (k >= SKF_NET_OFF)
        ptr = skb->l3_header ? skb->l3_header + k - SKF_NET_OFF : nullptr;
    else if (k >= SKF_LL_OFF)
        ptr = skb->link_header ? skb->link_header + k - SKF_LL_OFF : nullptr;
    else
        return nullptr;
    // A header may lie before skb->data, so the lower limit is head. Nothing is copied from
    // fragments on this path: a load that passes tail fails.
    if (ptr && ptr >= skb->head && ptr + size <= skb->tail)
        return ptr;
    return nullptr;
}

// The first attribute of type in [start, end) of the linear data: its
// offset from the data start, 0 when none. A header that does not fit, or
// an attribute shorter than its header or running past the end, ends it.
static u32 nlattr_search(const skbuff *skb, u32 start, u32 end, u32 type) {
    u32 off = start;
    while (off + sizeof(nlattr) <= end) {
        nlattr a;
        memcpy(&a, skb->data + off, sizeof(a));
        // A length of 0 would otherwise leave off where it is and the loop would not end. The
        // subtraction can't wrap, as the loop condition keeps off below end.
        if (a.nla_len < sizeof(nlattr) || a.nla_len > end - off)
            return 0;
        if (a.nla_type == type)
            return off;
        // Attributes are padded to 4 bytes: one of length 5 at offset 16 puts the next at 24. The
        // step may pass end, which the loop condition then catches.
        off += NLA_ALIGN(a.nla_len);
    }
    return 0;
}

// An ancillary load into A: false ends the program with 0.
static bool load_ancillary(const skbuff *skb, int k, u32 X, u32 *A) {
    // An offset that matches no case falls through to the final false. The protocol is given in
    // host order, so a program compares it with plain constants.
    switch (k - SKF_AD_OFF) {
    case SKF_AD_PROTOCOL:
        *A = be16_to_cpu(skb->protocol);
        return true;
    case SKF_AD_PKTTYPE:
        *A = skb->rx_class;
        return true;
    case SKF_AD_IFINDEX:
        if (!skb->dev)
            return false;
        *A = (u32)skb->dev->ifindex;
        return true;
    case SKF_AD_NLATTR:
    case SKF_AD_NLATTR_NEST: {
        // The search reads skb->data directly, so a packet with fragments is refused. The length
        // is tested before 4 is taken from it, which keeps skb->len - 4 from wrapping, and A must
        // leave room for one attribute header.
        if (skb_is_nonlinear(skb) || skb->len < 4 || *A > skb->len - 4)
            return false;
        if (k - SKF_AD_OFF == SKF_AD_NLATTR) {
            *A = nlattr_search(skb, *A, skb->len, X);
            return true;
        }
        nlattr a;
        memcpy(&a, skb->data + *A, sizeof(a));
        // The attribute at A bounds the nested search, so its own length is checked first. With A
        // = 16 and nla_len = 20 the children are sought from 20 up to 36. The result is again an
        // offset from the data start, and 0 when none matches.
        if (a.nla_len < sizeof(nlattr) || a.nla_len > skb->len - *A)
            return false;
        *A = nlattr_search(skb, *A + NLA_HDRLEN, *A + a.nla_len, X);
        return true;
    }
    }
    return false;
}

// The count is taken modulo 64: 31 shifts, 32 to 63 give 0, and 64 acts as 0 and leaves the value
// as it is. The test is needed because C++ leaves a shift of a 32-bit value by 32 or more
// undefined.
static inline u32 shift_left(u32 a, u32 n) { return (n & 63) >= 32 ? 0 : a << (n & 63); }
static inline u32 shift_right(u32 a, u32 n) { return (n & 63) >= 32 ? 0 : a >> (n & 63); }

// A load through load_pointer or an ancillary load into A; a failed one
// ends the program with 0.
#define FILTER_LOAD(size, value)                                              \
    do {                                                                      \
        if (k < 0 && k >= SKF_AD_OFF) {                                       \
            u32 a = A;                                                        \
            if (!load_ancillary(skb, k, X, &a))                               \
                return 0;                                                     \
            A = a;                                                            \
            NEXT;                                                             \
        }                                                                     \
        const u8 *ptr = load_pointer(skb, k, size, tmp);                      \
        if (!ptr)                                                             \
            return 0;                                                         \
        A = (value);                                                          \
        NEXT;                                                                 \
    } while (0)

// Threaded: each handler advances and branches straight to the next one.
// The programs run are ones sk_chk_filter passed, whose codes all lie in
// the table; the others there end the program.
extern "C" unsigned sk_run_filter(const skbuff *skb, const sock_filter *filter, int flen) {
    // Slots that belong to no code hold bad, so the masked index in DISPATCH finds a label
    // whatever the code is.
    static const void *const handler[64] = {
        [0] = &&bad, [F_JMP_JSET_X + 1 ... 63] = &&bad,
        [F_RET_K] = &&ret_k, [F_RET_A] = &&ret_a,
        [F_ALU_ADD_K] = &&add_k, [F_ALU_ADD_X] = &&add_x, [F_ALU_SUB_K] = &&sub_k,
        [F_ALU_SUB_X] = &&sub_x, [F_ALU_MUL_K] = &&mul_k, [F_ALU_MUL_X] = &&mul_x,
        [F_ALU_DIV_X] = &&div_x, [F_ALU_DIV_K] = &&div_k, [F_ALU_AND_K] = &&and_k,
        [F_ALU_AND_X] = &&and_x, [F_ALU_OR_K] = &&or_k, [F_ALU_OR_X] = &&or_x,
        [F_ALU_LSH_K] = &&lsh_k, [F_ALU_LSH_X] = &&lsh_x, [F_ALU_RSH_K] = &&rsh_k,
        [F_ALU_RSH_X] = &&rsh_x, [F_ALU_NEG] = &&neg,
        [F_LD_W_ABS] = &&ld_w_abs, [F_LD_H_ABS] = &&ld_h_abs, [F_LD_B_ABS] = &&ld_b_abs,
        [F_LD_W_LEN] = &&ld_w_len, [F_LD_W_IND] = &&ld_w_ind, [F_LD_H_IND] = &&ld_h_ind,
        [F_LD_B_IND] = &&ld_b_ind, [F_LD_IMM] = &&ld_imm, [F_LDX_W_LEN] = &&ldx_w_len,
        [F_LDX_B_MSH] = &&ldx_b_msh, [F_LDX_IMM] = &&ldx_imm, [F_MISC_TAX] = &&tax,
        [F_MISC_TXA] = &&txa, [F_LD_MEM] = &&ld_mem, [F_LDX_MEM] = &&ldx_mem,
        [F_ST] = &&st, [F_STX] = &&stx, [F_JMP_JA] = &&ja,
        [F_JMP_JEQ_K] = &&jeq_k, [F_JMP_JEQ_X] = &&jeq_x, [F_JMP_JGE_K] = &&jge_k,
        [F_JMP_JGE_X] = &&jge_x, [F_JMP_JGT_K] = &&jgt_k, [F_JMP_JGT_X] = &&jgt_x,
        [F_JMP_JSET_K] = &&jset_k, [F_JMP_JSET_X] = &&jset_x,
    };
    // DISPATCH masks the code with 63, so a code of 65 would run as 1, F_RET_K.
    static_assert(F_JMP_JSET_X < 64);
    u32 A = 0, X = 0;
    u32 mem[BPF_MEMWORDS];
    // One bit for each slot of mem, set by st and stx. It spares clearing mem on every run: a load
    // from a slot not yet stored gives 0, not stack contents.
    unsigned memvalid = 0;
    u8 tmp[4];
    int k;
    // Must come before the first DISPATCH, which reads f->code without a bounds test.
    if (flen <= 0)
        return 0;
    const sock_filter *f = filter, *end = filter + flen;
    // The table's address stays in a register rather than made again in
    // every handler.
    const void *const *table = handler;
    // Emits no instruction, but tells the compiler that table may have changed, so it can't put
    // the constant address back in its place.
    asm("" : "+r"(table));
#define DISPATCH goto *table[f->code & 63]
#define NEXT                                            \
    do {                                                \
        if (unlikely(++f >= end))                       \
            return 0;                                   \
        DISPATCH;                                       \
    } while (0)
// NEXT adds one more step, so offsets count from the following instruction: at index 3 a jt of 1
// leads to index 5, and an offset of 0 simply goes on.
#define JUMP(cond) do { f += (cond) ? f->jt : f->jf; NEXT; } while (0)
    DISPATCH;
add_x: A += X; NEXT;
add_k: A += f->k; NEXT;
sub_x: A -= X; NEXT;
sub_k: A -= f->k; NEXT;
mul_x: A *= X; NEXT;
mul_k: A *= f->k; NEXT;
div_x:
    if (!X)
        return 0;
    A /= X;
    NEXT;
div_k: A /= f->k; NEXT;
and_x: A &= X; NEXT;
and_k: A &= f->k; NEXT;
or_x: A |= X; NEXT;
or_k: A |= f->k; NEXT;
lsh_x: A = shift_left(A, X); NEXT;
lsh_k: A = shift_left(A, f->k); NEXT;
rsh_x: A = shift_right(A, X); NEXT;
rsh_k: A = shift_right(A, f->k); NEXT;
neg: A = -A; NEXT;
ja: f += f->k; NEXT;
jgt_k: JUMP(A > f->k);
jge_k: JUMP(A >= f->k);
jeq_k: JUMP(A == f->k);
jset_k: JUMP(A & f->k);
jgt_x: JUMP(A > X);
jge_x: JUMP(A >= X);
jeq_x: JUMP(A == X);
jset_x: JUMP(A & X);
// The absolute and the indirect load share the code after load_w and differ only in how k is made.
// The value is put together byte by byte, so the pointer needs no alignment and the result is in
// host order: bytes 00 00 12 34 give 0x1234.
ld_w_abs:
    k = (int)f->k;
load_w:
    FILTER_LOAD(4, ((u32)ptr[0] << 24) | ((u32)ptr[1] << 16) | ((u32)ptr[2] << 8) | ptr[3]);
ld_h_abs:
    k = (int)f->k;
load_h:
    FILTER_LOAD(2, ((u32)ptr[0] << 8) | ptr[1]);
ld_b_abs:
    k = (int)f->k;
load_b:
    FILTER_LOAD(1, ptr[0]);
ld_w_len: A = skb->len; NEXT;
ldx_w_len: X = skb->len; NEXT;
// The sum is taken in 32 bits and then read as signed, so the final value decides the kind of
// load. X = 20 with k = 0xfffffff8 gives offset 12.
ld_w_ind: k = (int)(X + f->k); goto load_w;
ld_h_ind: k = (int)(X + f->k); goto load_h;
ld_b_ind: k = (int)(X + f->k); goto load_b;
ldx_b_msh: {
    k = (int)f->k;
    // Ancillary values have no meaning for this load, so they end the program instead of reaching
    // load_pointer.
    if (k < 0 && k >= SKF_AD_OFF)
        return 0;
    const u8 *ptr = load_pointer(skb, k, 1, tmp);
    if (!ptr)
        return 0;
    // Takes the low four bits as a count of 32-bit words, as in an IPv4 header's first byte: 0x45
    // gives 5 << 2 = 20 bytes, ready for an indirect load behind the header.
    X = (ptr[0] & 0xf) << 2;
    NEXT;
}
ld_imm: A = f->k; NEXT;
ldx_imm: X = f->k; NEXT;
ld_mem: A = (memvalid & (1u << f->k)) ? mem[f->k] : 0; NEXT;
ldx_mem: X = (memvalid & (1u << f->k)) ? mem[f->k] : 0; NEXT;
tax: X = A; NEXT;
txa: A = X; NEXT;
ret_k: return f->k;
ret_a: return A;
st:
    memvalid |= 1u << f->k;
    mem[f->k] = A;
    NEXT;
stx:
    memvalid |= 1u << f->k;
    mem[f->k] = X;
    NEXT;
// Reports through net_ratelimit, since a bad program would otherwise log for every packet it sees.
bad:
    if (net_ratelimit()) {
        printk(KERN_ERR "Unknown code:%u jt:%u tf:%u k:%u\n", f->code, f->jt, f->jf, f->k);
        WARN_ON(1);
    }
    return 0;
#undef JUMP
#undef NEXT
#undef DISPATCH
}
#undef FILTER_LOAD
EXPORT_KSYM(sk_run_filter);

// Bottom halves stay off from reading the pointer to the last use of the program, which holds back
// the call_rcu_bh callback that frees it.
extern "C" int sk_filter(sock *sk, skbuff *skb) {
    local_bh_disable();
    sk_filter_prog *fp = READ_ONCE(sk->filter);
    int err = 0;
    if (fp) {
        // The result is the number of bytes to keep. For a packet of 100 bytes, 0 refuses it, 60
        // trims it to 60, and 100 or more leaves it whole. A failed trim is returned as the error.
        unsigned pkt_len = sk_run_filter(skb, fp->insns, (int)fp->insn_count);
        if (!pkt_len)
            err = -EPERM;
        else if (pkt_len < skb->len)
            err = pskb_trim(skb, pkt_len);
    }
    local_bh_enable();
    return err;
}
EXPORT_KSYM(sk_filter);

static void sk_filter_rcu_free(rcu_head *rcu) { kfree(container_of(rcu, sk_filter_prog, rcu)); }

// The last reference doesn't free at once: a sk_filter call may still be running the program it
// read before the swap.
extern "C" void sk_filter_put(sk_filter_prog *fp) {
    if (atomic_dec_and_test(&fp->refcount))
        call_rcu_bh(&fp->rcu, sk_filter_rcu_free);
}
EXPORT_KSYM(sk_filter_put);

// Takes the socket's filter out; the old one, uncharged and dropped.
static void sk_filter_swap(sock *sk, sk_filter_prog *fp) {
    // The old pointer is read and replaced in two steps, so swaps on one socket must not overlap,
    // or both could drop the same program.
    local_bh_disable();
    sk_filter_prog *old = sk->filter;
    WRITE_ONCE(sk->filter, fp);
    local_bh_enable();
    if (old) {
        // Only the charge is given back here. The memory itself goes later through plain kfree in
        // sk_filter_rcu_free, which has no socket to uncharge.
        atomic_sub((int)sk_filter_size(old), &sk->optmem_charged);
        sk_filter_put(old);
    }
}

// Copies and checks the whole program before publishing it, so a failure leaves the socket's
// present filter in place. The allocation and the user copy may sleep. A length of 0 gets as far
// as sk_chk_filter, which refuses it.
extern "C" int sk_filter_attach(sock_fprog *fprog, sock *sk) {
    if (!fprog->filter)
        return -EINVAL;
    unsigned fsize = sizeof(sock_filter) * fprog->len;
    if (fprog->len > BPF_MAXINSNS)
        return -EINVAL;
    sk_filter_prog *fp = (sk_filter_prog *)sock_kmalloc(sk, (int)(fsize + sizeof(*fp)),
                                                        GFP_KERNEL);
    if (!fp)
        return -ENOMEM;
    if (copy_from_user(fp->insns, fprog->filter, fsize)) {
        // The program was never published, so it can be freed at once, with the same size that was
        // charged.
        sock_kfree_s(sk, fp, (int)(fsize + sizeof(*fp)));
        return -EFAULT;
    }
    atomic_set(&fp->refcount, 1);
    fp->insn_count = fprog->len;
    int err = sk_chk_filter(fp->insns, (int)fp->insn_count);
    if (err) {
        sock_kfree_s(sk, fp, (int)(fsize + sizeof(*fp)));
        return err;
    }
    // From here the socket owns the single reference set above, and nothing after this can fail.
    sk_filter_swap(sk, fp);
    return 0;
}
EXPORT_KSYM(sk_filter_attach);

// Swaps in null, after which sk_filter accepts packets unfiltered.
extern "C" int sk_filter_detach(sock *sk) {
    if (!READ_ONCE(sk->filter))
        return -ENOENT;
    sk_filter_swap(sk, nullptr);
    return 0;
}
EXPORT_KSYM(sk_filter_detach);
