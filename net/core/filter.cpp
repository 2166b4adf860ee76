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

static u16 filter_code_of(u16 user) {
    for (const auto &c : filter_codes)
        if (c.user == user)
            return c.internal;
    return 0;
}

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
            if (ftest->k >= BPF_MEMWORDS)
                return -EINVAL;
            break;
        case F_ALU_DIV_K:
            if (!ftest->k)
                return -EINVAL;
            break;
        case F_JMP_JA:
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
            if (pc + 1 + ftest->jt >= flen || pc + 1 + ftest->jf >= flen)
                return -EINVAL;
            break;
        }
        ftest->code = code;
    }
    u16 last = filter[flen - 1].code;
    return last == F_RET_K || last == F_RET_A ? 0 : -EINVAL;
}
EXPORT_KSYM(sk_chk_filter);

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
    if (k >= 0) {
        if ((unsigned)k + size <= skb_headlen(skb))
            return skb->data + k;
        if (skb_copy_bits(skb, k, buf, (int)size))
            return nullptr;
        return (const u8 *)buf;
    }
    const u8 *ptr;
    if (k >= SKF_NET_OFF)
        ptr = skb->l3_header ? skb->l3_header + k - SKF_NET_OFF : nullptr;
    else if (k >= SKF_LL_OFF)
        ptr = skb->link_header ? skb->link_header + k - SKF_LL_OFF : nullptr;
    else
        return nullptr;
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
        if (a.nla_len < sizeof(nlattr) || a.nla_len > end - off)
            return 0;
        if (a.nla_type == type)
            return off;
        off += NLA_ALIGN(a.nla_len);
    }
    return 0;
}

// An ancillary load into A: false ends the program with 0.
static bool load_ancillary(const skbuff *skb, int k, u32 X, u32 *A) {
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
        if (skb_is_nonlinear(skb) || skb->len < 4 || *A > skb->len - 4)
            return false;
        if (k - SKF_AD_OFF == SKF_AD_NLATTR) {
            *A = nlattr_search(skb, *A, skb->len, X);
            return true;
        }
        nlattr a;
        memcpy(&a, skb->data + *A, sizeof(a));
        if (a.nla_len < sizeof(nlattr) || a.nla_len > skb->len - *A)
            return false;
        *A = nlattr_search(skb, *A + NLA_HDRLEN, *A + a.nla_len, X);
        return true;
    }
    }
    return false;
}

static inline u32 shift_left(u32 a, u32 n) { return (n & 63) >= 32 ? 0 : a << (n & 63); }
static inline u32 shift_right(u32 a, u32 n) { return (n & 63) >= 32 ? 0 : a >> (n & 63); }

extern "C" unsigned sk_run_filter(const skbuff *skb, const sock_filter *filter, int flen) {
    u32 A = 0, X = 0;
    u32 mem[BPF_MEMWORDS];
    unsigned memvalid = 0;
    u8 tmp[4];
    for (int pc = 0; pc < flen; pc++) {
        const sock_filter *f = &filter[pc];
        const u8 *ptr;
        int k;
        switch (f->code) {
        case F_ALU_ADD_X: A += X; continue;
        case F_ALU_ADD_K: A += f->k; continue;
        case F_ALU_SUB_X: A -= X; continue;
        case F_ALU_SUB_K: A -= f->k; continue;
        case F_ALU_MUL_X: A *= X; continue;
        case F_ALU_MUL_K: A *= f->k; continue;
        case F_ALU_DIV_X:
            if (!X)
                return 0;
            A /= X;
            continue;
        case F_ALU_DIV_K: A /= f->k; continue;
        case F_ALU_AND_X: A &= X; continue;
        case F_ALU_AND_K: A &= f->k; continue;
        case F_ALU_OR_X: A |= X; continue;
        case F_ALU_OR_K: A |= f->k; continue;
        case F_ALU_LSH_X: A = shift_left(A, X); continue;
        case F_ALU_LSH_K: A = shift_left(A, f->k); continue;
        case F_ALU_RSH_X: A = shift_right(A, X); continue;
        case F_ALU_RSH_K: A = shift_right(A, f->k); continue;
        case F_ALU_NEG: A = -A; continue;
        case F_JMP_JA: pc += (int)f->k; continue;
        case F_JMP_JGT_K: pc += A > f->k ? f->jt : f->jf; continue;
        case F_JMP_JGE_K: pc += A >= f->k ? f->jt : f->jf; continue;
        case F_JMP_JEQ_K: pc += A == f->k ? f->jt : f->jf; continue;
        case F_JMP_JSET_K: pc += A & f->k ? f->jt : f->jf; continue;
        case F_JMP_JGT_X: pc += A > X ? f->jt : f->jf; continue;
        case F_JMP_JGE_X: pc += A >= X ? f->jt : f->jf; continue;
        case F_JMP_JEQ_X: pc += A == X ? f->jt : f->jf; continue;
        case F_JMP_JSET_X: pc += A & X ? f->jt : f->jf; continue;
        case F_LD_W_ABS:
            k = (int)f->k;
        load_w:
            if (k < 0 && k >= SKF_AD_OFF) {
                if (!load_ancillary(skb, k, X, &A))
                    return 0;
                continue;
            }
            ptr = load_pointer(skb, k, 4, tmp);
            if (!ptr)
                return 0;
            A = ((u32)ptr[0] << 24) | ((u32)ptr[1] << 16) | ((u32)ptr[2] << 8) | ptr[3];
            continue;
        case F_LD_H_ABS:
            k = (int)f->k;
        load_h:
            if (k < 0 && k >= SKF_AD_OFF) {
                if (!load_ancillary(skb, k, X, &A))
                    return 0;
                continue;
            }
            ptr = load_pointer(skb, k, 2, tmp);
            if (!ptr)
                return 0;
            A = ((u32)ptr[0] << 8) | ptr[1];
            continue;
        case F_LD_B_ABS:
            k = (int)f->k;
        load_b:
            if (k < 0 && k >= SKF_AD_OFF) {
                if (!load_ancillary(skb, k, X, &A))
                    return 0;
                continue;
            }
            ptr = load_pointer(skb, k, 1, tmp);
            if (!ptr)
                return 0;
            A = ptr[0];
            continue;
        case F_LD_W_LEN: A = skb->len; continue;
        case F_LDX_W_LEN: X = skb->len; continue;
        case F_LD_W_IND: k = (int)(X + f->k); goto load_w;
        case F_LD_H_IND: k = (int)(X + f->k); goto load_h;
        case F_LD_B_IND: k = (int)(X + f->k); goto load_b;
        case F_LDX_B_MSH:
            k = (int)f->k;
            if (k < 0 && k >= SKF_AD_OFF)
                return 0;
            ptr = load_pointer(skb, k, 1, tmp);
            if (!ptr)
                return 0;
            X = (ptr[0] & 0xf) << 2;
            continue;
        case F_LD_IMM: A = f->k; continue;
        case F_LDX_IMM: X = f->k; continue;
        case F_LD_MEM: A = (memvalid & (1u << f->k)) ? mem[f->k] : 0; continue;
        case F_LDX_MEM: X = (memvalid & (1u << f->k)) ? mem[f->k] : 0; continue;
        case F_MISC_TAX: X = A; continue;
        case F_MISC_TXA: A = X; continue;
        case F_RET_K: return f->k;
        case F_RET_A: return A;
        case F_ST:
            memvalid |= 1u << f->k;
            mem[f->k] = A;
            continue;
        case F_STX:
            memvalid |= 1u << f->k;
            mem[f->k] = X;
            continue;
        default:
            if (net_ratelimit()) {
                printk(KERN_ERR "Unknown code:%u jt:%u tf:%u k:%u\n", f->code, f->jt, f->jf,
                       f->k);
                WARN_ON(1);
            }
            return 0;
        }
    }
    return 0;
}
EXPORT_KSYM(sk_run_filter);

extern "C" int sk_filter(sock *sk, skbuff *skb) {
    local_bh_disable();
    sk_filter_prog *fp = READ_ONCE(sk->filter);
    int err = 0;
    if (fp) {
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

extern "C" void sk_filter_put(sk_filter_prog *fp) {
    if (atomic_dec_and_test(&fp->refcount))
        call_rcu_bh(&fp->rcu, sk_filter_rcu_free);
}
EXPORT_KSYM(sk_filter_put);

// Takes the socket's filter out; the old one, uncharged and dropped.
static void sk_filter_swap(sock *sk, sk_filter_prog *fp) {
    local_bh_disable();
    sk_filter_prog *old = sk->filter;
    WRITE_ONCE(sk->filter, fp);
    local_bh_enable();
    if (old) {
        atomic_sub((int)sk_filter_size(old), &sk->optmem_charged);
        sk_filter_put(old);
    }
}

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
    sk_filter_swap(sk, fp);
    return 0;
}
EXPORT_KSYM(sk_filter_attach);

extern "C" int sk_filter_detach(sock *sk) {
    if (!READ_ONCE(sk->filter))
        return -ENOENT;
    sk_filter_swap(sk, nullptr);
    return 0;
}
EXPORT_KSYM(sk_filter_detach);
