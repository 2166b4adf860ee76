// Netlink attributes: validation against each policy class, parsing of
// short, long and nested attributes, lookup and comparison, and the writers.
#include <net/netlink.h>
#include <net/skbuff.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/netlink.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

namespace {

// An attribute stream built by hand, so the readers are tested apart from
// the writers.
struct nl_stream {
    u8 buf[256] __aligned(4);
    int len = 0;

    nlattr *add(u16 type, const void *data, int plen) {
        nlattr *nla = (nlattr *)(buf + len);
        nla->nla_len = (u16)(NLA_HDRLEN + plen);
        nla->nla_type = type;
        memcpy(buf + len + NLA_HDRLEN, data, plen);
        memset(buf + len + NLA_HDRLEN + plen, 0, nla_padlen(plen));
        len += nla_total_size(plen);
        return nla;
    }
    // Raw bytes with no attribute structure.
    void raw(const void *data, int n) {
        memcpy(buf + len, data, n);
        len += n;
    }
    const nlattr *head() const { return (const nlattr *)buf; }
};

enum {
    T_U8 = 1, T_U16, T_U32, T_U64, T_STR4, T_FLAG, T_MSECS, T_NESTED, T_COMPAT6, T_NULSTR4,
    T_BIN3, T_U32_LEN6, T_STR, T_NULSTR, T_UNSPEC, T_UNSPEC2,
    T_MAX = T_UNSPEC2,
};

const nla_policy test_policy[T_MAX + 1] = {
    [0] = { NLA_U32, 0 }, // type 0 is never checked
    [T_U8] = { NLA_U8, 0 },
    [T_U16] = { NLA_U16, 0 },
    [T_U32] = { NLA_U32, 0 },
    [T_U64] = { NLA_U64, 0 },
    [T_STR4] = { NLA_STRING, 4 },
    [T_FLAG] = { NLA_FLAG, 0 },
    [T_MSECS] = { NLA_MSECS, 0 },
    [T_NESTED] = { NLA_NESTED, 0 },
    [T_COMPAT6] = { NLA_NESTED_COMPAT, 6 },
    [T_NULSTR4] = { NLA_NUL_STRING, 4 },
    [T_BIN3] = { NLA_BINARY, 3 },
    [T_U32_LEN6] = { NLA_U32, 6 },
    [T_STR] = { NLA_STRING, 0 },
    [T_NULSTR] = { NLA_NUL_STRING, 0 },
    [T_UNSPEC] = { NLA_UNSPEC, 0 },
    [T_UNSPEC2] = { NLA_UNSPEC, 2 },
};

} // namespace

static void nlattr_validate_classes(xtest *t) {
    // Payloads of the compatible nest (structure of 6 bytes, padded to 8):
    // a nested header (host order: big-endian) after the structure whose
    // length fits, or does not.
    static const u8 compat_fit[12] = { 1, 2, 3, 4, 5, 6, 0, 0, 0, 4, 0, 9 };
    static const u8 compat_long[12] = { 1, 2, 3, 4, 5, 6, 0, 0, 0, 8, 0, 9 };
    static const u8 compat_long16[16] = { 1, 2, 3, 4, 5, 6, 0, 0, 0, 8, 0, 9, 0xaa, 0, 0, 0 };
    static const u8 zeros[16] = {};
    static const struct {
        u16 type;
        const void *data;
        int len;
        int err;
    } cases[] = {
        { T_U8, zeros, 0, -ERANGE },          { T_U8, zeros, 1, 0 },
        { T_U8, zeros, 2, 0 },                { T_U16, zeros, 1, -ERANGE },
        { T_U16, zeros, 2, 0 },               { T_U32, zeros, 3, -ERANGE },
        { T_U32, zeros, 4, 0 },               { T_U64, zeros, 7, -ERANGE },
        { T_U64, zeros, 8, 0 },               { T_MSECS, zeros, 4, -ERANGE },
        { T_MSECS, zeros, 8, 0 },             { T_U32_LEN6, zeros, 4, -ERANGE },
        { T_U32_LEN6, zeros, 6, 0 },
        // Strings with a maximum of 4 characters; a trailing NUL is free.
        { T_STR4, "abcd", 5, 0 },             { T_STR4, "abcde", 5, -ERANGE },
        { T_STR4, "abcd", 4, 0 },             { T_STR4, "ab", 3, 0 },
        { T_STR4, "", 0, -ERANGE },           { T_STR, "abcdefgh", 8, 0 },
        { T_STR, "", 0, -ERANGE },
        { T_NULSTR4, "abcd", 5, 0 },          { T_NULSTR4, "abc", 4, 0 },
        { T_NULSTR4, "abcde", 5, -EINVAL },   { T_NULSTR4, "abcdef", 7, -EINVAL },
        { T_NULSTR4, "abcd\0", 6, -ERANGE },  { T_NULSTR4, "", 0, -EINVAL },
        { T_NULSTR, "abc", 3, -EINVAL },      { T_NULSTR, "abc", 4, 0 },
        { T_FLAG, zeros, 0, 0 },              { T_FLAG, zeros, 1, -ERANGE },
        { T_BIN3, zeros, 0, 0 },              { T_BIN3, zeros, 3, 0 },
        { T_BIN3, zeros, 4, -ERANGE },
        { T_NESTED, zeros, 0, 0 },            { T_NESTED, zeros, 2, -ERANGE },
        { T_NESTED, zeros, 4, 0 },
        { T_COMPAT6, compat_fit, 5, -ERANGE }, { T_COMPAT6, compat_fit, 6, 0 },
        { T_COMPAT6, compat_fit, 7, 0 },      { T_COMPAT6, compat_fit, 8, -ERANGE },
        { T_COMPAT6, compat_fit, 11, -ERANGE }, { T_COMPAT6, compat_fit, 12, 0 },
        { T_COMPAT6, compat_long, 12, -ERANGE }, { T_COMPAT6, compat_long16, 16, 0 },
        { T_UNSPEC, zeros, 0, 0 },            { T_UNSPEC2, zeros, 1, -ERANGE },
        { T_UNSPEC2, zeros, 2, 0 },
        // Type 0 and types above the maximum are not checked; the flags
        // do not belong to the type.
        { 0, zeros, 1, 0 },                   { T_MAX + 1, zeros, 0, 0 },
        { (u16)(T_FLAG | NLA_F_NESTED), zeros, 1, -ERANGE },
        { (u16)(T_U32 | NLA_F_NET_BYTEORDER), zeros, 2, -ERANGE },
    };
    for (const auto &c : cases) {
        nl_stream s;
        s.add(c.type, c.data, c.len);
        int got = nla_validate(s.head(), s.len, T_MAX, test_policy);
        if (got != c.err)
            xtest_fail(t, __FILE__, __LINE__, "type %u len %d: validate %d, want %d", c.type,
                       c.len, got, c.err);
        nlattr *tb[T_MAX + 1];
        got = nla_parse(tb, T_MAX, s.head(), s.len, test_policy);
        if (got != c.err)
            xtest_fail(t, __FILE__, __LINE__, "type %u len %d: parse %d, want %d", c.type,
                       c.len, got, c.err);
    }
}

static void nlattr_parse_table(xtest *t) {
    nl_stream s;
    u32 v1 = 1, v2 = 2;
    u8 b = 7;
    s.add(T_U32, &v1, 4);
    nlattr *u8attr = s.add(T_U8, &b, 1);
    s.add(0, &v1, 4);
    s.add(T_MAX + 3, &v1, 4);
    nlattr *second = s.add(T_U32, &v2, 4); // replaces the first
    nlattr *flag = s.add(T_FLAG | NLA_F_NESTED, nullptr, 0);

    nlattr *tb[T_MAX + 1];
    memset(tb, 0x5a, sizeof(tb));
    XT_EXPECT_EQ(t, nla_parse(tb, T_MAX, s.head(), s.len, test_policy), 0);
    XT_EXPECT(t, tb[0] == nullptr);
    XT_EXPECT(t, tb[T_U32] == second);
    XT_EXPECT(t, tb[T_U8] == u8attr);
    XT_EXPECT(t, tb[T_FLAG] == flag);
    for (int i = 0; i <= T_MAX; i++)
        if (i != T_U32 && i != T_U8 && i != T_FLAG && tb[i])
            xtest_fail(t, __FILE__, __LINE__, "tb[%d] not cleared", i);

    // The first failure stops the walk at once.
    nl_stream bad;
    bad.add(T_U16, &v1, 1);
    bad.add(T_FLAG, &v1, 2);
    XT_EXPECT_EQ(t, nla_parse(tb, T_MAX, bad.head(), bad.len, test_policy), -ERANGE);
    // Without a policy nothing is checked.
    XT_EXPECT_EQ(t, nla_parse(tb, T_MAX, bad.head(), bad.len, nullptr), 0);
    XT_EXPECT(t, tb[T_U16] != nullptr && tb[T_FLAG] != nullptr);
}

// Lengths that run past the stream end the walk; what follows is leftover
// (the console shows the warning, matched by the test's expectations).
static void nlattr_parse_overrun(xtest *t) {
    nlattr *tb[T_MAX + 1];
    u32 v = 0x01020304;

    // Three bytes cannot hold a header.
    nl_stream s;
    s.add(T_U32, &v, 4);
    s.raw("\x00\x08\x00", 3);
    XT_EXPECT_EQ(t, nla_parse(tb, T_MAX, s.head(), s.len, test_policy), 0);
    XT_EXPECT(t, tb[T_U32] != nullptr);

    // A length field beyond the remaining bytes: that attribute and the one
    // after it are neither checked, stored nor found.
    nl_stream o;
    o.add(T_U32, &v, 4);
    nlattr *big = o.add(T_FLAG, &v, 4); // would fail the flag check
    big->nla_len = 40;
    XT_EXPECT_EQ(t, nla_parse(tb, T_MAX, o.head(), o.len, test_policy), 0);
    XT_EXPECT(t, tb[T_U32] != nullptr);
    XT_EXPECT(t, tb[T_FLAG] == nullptr);
    XT_EXPECT_EQ(t, nla_validate(o.head(), o.len, T_MAX, test_policy), 0);
    XT_EXPECT(t, nla_find(o.head(), o.len, T_FLAG) == nullptr);

    // A length below the header size is not well-formed either.
    nl_stream z;
    nlattr *tiny = z.add(T_U8, &v, 4);
    tiny->nla_len = 2;
    XT_EXPECT_EQ(t, nla_parse(tb, T_MAX, z.head(), z.len, test_policy), 0);
    XT_EXPECT(t, tb[T_U8] == nullptr);

    // The last attribute's padding may be missing from the stream.
    nl_stream p;
    p.add(T_U8, &v, 1);
    XT_EXPECT_EQ(t, nla_parse(tb, T_MAX, p.head(), 5, test_policy), 0);
    XT_EXPECT(t, tb[T_U8] != nullptr);
}

static void nlattr_nested(xtest *t) {
    enum { IN_ID = 1, IN_NAME, IN_MAX = IN_NAME };
    static const nla_policy inner_policy[IN_MAX + 1] = {
        [IN_ID] = { NLA_U32, 0 },
        [IN_NAME] = { NLA_NUL_STRING, 8 },
    };
    u32 id = 42;

    nl_stream inner;
    inner.add(IN_ID, &id, 4);
    inner.add(IN_NAME, "eth0", 5);
    nl_stream s;
    s.add(T_NESTED | NLA_F_NESTED, inner.buf, inner.len);

    nlattr *tb[T_MAX + 1];
    XT_ASSERT(t, nla_parse(tb, T_MAX, s.head(), s.len, test_policy) == 0);
    XT_ASSERT(t, tb[T_NESTED] != nullptr);
    nlattr *itb[IN_MAX + 1];
    XT_EXPECT_EQ(t, nla_parse(itb, IN_MAX, (nlattr *)nla_data(tb[T_NESTED]),
                              nla_len(tb[T_NESTED]), inner_policy), 0);
    XT_ASSERT(t, itb[IN_ID] && itb[IN_NAME]);
    XT_EXPECT_EQ(t, *(u32 *)nla_data(itb[IN_ID]), 42u);
    XT_EXPECT_EQ(t, nla_strcmp(itb[IN_NAME], "eth0"), 0);

    // The outer check does not look inside; the inner policy refuses an
    // attribute of the wrong kind.
    nl_stream wrong;
    wrong.add(IN_ID, &id, 2);
    nl_stream s2;
    s2.add(T_NESTED, wrong.buf, wrong.len);
    XT_ASSERT(t, nla_parse(tb, T_MAX, s2.head(), s2.len, test_policy) == 0);
    XT_EXPECT_EQ(t, nla_parse(itb, IN_MAX, (nlattr *)nla_data(tb[T_NESTED]),
                              nla_len(tb[T_NESTED]), inner_policy), -ERANGE);

    // A nest whose inner length runs past the outer payload.
    nl_stream cut;
    nlattr *in = cut.add(IN_ID, &id, 4);
    in->nla_len = 12;
    nl_stream s3;
    s3.add(T_NESTED, cut.buf, cut.len);
    XT_ASSERT(t, nla_parse(tb, T_MAX, s3.head(), s3.len, test_policy) == 0);
    XT_EXPECT_EQ(t, nla_parse(itb, IN_MAX, (nlattr *)nla_data(tb[T_NESTED]),
                              nla_len(tb[T_NESTED]), inner_policy), 0);
    XT_EXPECT(t, itb[IN_ID] == nullptr);
}

static void nlattr_find_and_compare(xtest *t) {
    nl_stream s;
    u32 v = 0xdeadbeef;
    s.add(T_U32, &v, 4);
    nlattr *str = s.add(T_STR, "abcde", 6);
    nlattr *raw = s.add(T_STR | NLA_F_NET_BYTEORDER, "abc", 3);

    XT_EXPECT(t, nla_find(s.head(), s.len, T_STR) == str);
    XT_EXPECT(t, nla_find(s.head(), s.len, T_U8) == nullptr);
    XT_EXPECT(t, nla_find(s.head(), s.len, T_U32) == s.head());

    char dst[8];
    memset(dst, 'x', sizeof(dst));
    XT_EXPECT_EQ(t, nla_strlcpy(dst, str, 4), 5u);
    XT_EXPECT_STREQ(t, dst, "abc");
    XT_EXPECT_EQ(t, dst[4], 'x');
    memset(dst, 'x', sizeof(dst));
    XT_EXPECT_EQ(t, nla_strlcpy(dst, str, sizeof(dst)), 5u);
    XT_EXPECT_STREQ(t, dst, "abcde");
    XT_EXPECT_EQ(t, dst[7], 0);
    XT_EXPECT_EQ(t, nla_strlcpy(dst, raw, sizeof(dst)), 3u);
    XT_EXPECT_STREQ(t, dst, "abc");
    dst[0] = 'q';
    XT_EXPECT_EQ(t, nla_strlcpy(dst, str, 0), 5u);
    XT_EXPECT_EQ(t, dst[0], 'q');

    u8 out[8];
    memset(out, 0, sizeof(out));
    XT_EXPECT_EQ(t, nla_memcpy(out, str, 3), 3);
    XT_EXPECT_EQ(t, memcmp(out, "abc\0", 4), 0);
    XT_EXPECT_EQ(t, nla_memcpy(out, str, 8), 6);
    XT_EXPECT_EQ(t, memcmp(out, "abcde\0", 6), 0);

    XT_EXPECT_EQ(t, nla_memcmp(str, "abcde", 6), 0);
    XT_EXPECT_EQ(t, nla_memcmp(str, "abcde", 4), 2);
    XT_EXPECT(t, nla_memcmp(str, "abcdf", 6) < 0);
    XT_EXPECT(t, nla_memcmp(str, "abcdd", 6) > 0);

    XT_EXPECT_EQ(t, nla_strcmp(str, "abcde"), 0);
    XT_EXPECT(t, nla_strcmp(str, "abcdf") < 0);
    XT_EXPECT_EQ(t, nla_strcmp(str, "abc"), 2);
    XT_EXPECT_EQ(t, nla_strcmp(raw, "abc"), -1); // no NUL on the wire
}

static void nlattr_policy_len(xtest *t) {
    static const nla_policy p[] = {
        { NLA_U32, 0 },    // 8
        { NLA_STRING, 0 }, // nothing
        { NLA_STRING, 10 }, // 16
        { NLA_NESTED, 0 }, // 8
        { NLA_FLAG, 0 },   // nothing
        { NLA_U8, 0 },     // 8
        { NLA_MSECS, 0 },  // 12
        { NLA_BINARY, 5 }, // 12
    };
    XT_EXPECT_EQ(t, nla_policy_len(p, ARRAY_SIZE(p)), 64);
    XT_EXPECT_EQ(t, nla_policy_len(p, 1), 8);
    XT_EXPECT_EQ(t, nla_policy_len(p, 0), 0);
}

static void nlattr_put(xtest *t) {
    skbuff *skb = alloc_skb(32, GFP_KERNEL);
    XT_ASSERT(t, skb != nullptr);
    XT_ASSERT(t, skb_tailroom(skb) == 32);
    memset(skb->head, 0xff, 32);

    XT_EXPECT_EQ(t, nla_put(skb, 7, 5, "hello"), 0);
    XT_EXPECT_EQ(t, skb->len, 12u);
    nlattr *nla = (nlattr *)skb->data;
    XT_EXPECT_EQ(t, nla->nla_len, 9);
    XT_EXPECT_EQ(t, nla->nla_type, 7);
    XT_EXPECT_EQ(t, memcmp(nla_data(nla), "hello\0\0\0", 8), 0);

    // Too little room: refused, the buffer unchanged.
    XT_EXPECT_EQ(t, nla_put(skb, 8, 17, "0123456789abcdefg"), -EMSGSIZE);
    XT_EXPECT_EQ(t, skb->len, 12u);
    XT_EXPECT(t, nla_reserve(skb, 8, 17) == nullptr);
    XT_EXPECT_EQ(t, skb->len, 12u);
    XT_EXPECT_EQ(t, skb->data[12], 0xff);

    // Exactly the room left.
    nlattr *r = nla_reserve(skb, 9, 14);
    XT_ASSERT(t, r != nullptr);
    XT_EXPECT_EQ(t, r->nla_len, 18);
    XT_EXPECT_EQ(t, skb->len, 32u);
    XT_EXPECT_EQ(t, skb->data[30], 0);
    XT_EXPECT_EQ(t, skb->data[31], 0);
    XT_EXPECT_EQ(t, nla_put(skb, 1, 0, nullptr), -EMSGSIZE);

    // What was written reads back.
    nlattr *tb[10];
    XT_EXPECT_EQ(t, nla_parse(tb, 9, (nlattr *)skb->data, skb->len, nullptr), 0);
    XT_EXPECT(t, tb[7] == nla && tb[9] == r);
    kfree_skb(skb);
}

static void nlattr_put_nohdr(xtest *t) {
    // Areas come in 32-byte units: 16 bytes of room are left at the end.
    skbuff *skb = alloc_skb(16, GFP_KERNEL);
    XT_ASSERT(t, skb != nullptr);
    skb_reserve(skb, (int)skb_tailroom(skb) - 16);
    memset(skb->data, 0xff, 16);

    XT_EXPECT_EQ(t, nla_put_nohdr(skb, 5, "abcde"), 0);
    XT_EXPECT_EQ(t, skb->len, 8u);
    XT_EXPECT_EQ(t, memcmp(skb->data, "abcde\0\0\0", 8), 0);

    // Appending adds exactly the bytes, no padding, but wants aligned room.
    XT_EXPECT_EQ(t, nla_append(skb, 3, "xyz"), 0);
    XT_EXPECT_EQ(t, skb->len, 11u);
    XT_EXPECT_EQ(t, memcmp(skb->data + 8, "xyz", 3), 0);
    XT_EXPECT_EQ(t, skb->data[11], 0xff);
    XT_EXPECT_EQ(t, nla_append(skb, 5, "12345"), -EMSGSIZE); // 5 free, 8 wanted
    XT_EXPECT_EQ(t, nla_put_nohdr(skb, 5, "12345"), -EMSGSIZE);
    XT_EXPECT(t, nla_reserve_nohdr(skb, 5) == nullptr);
    XT_EXPECT_EQ(t, skb->len, 11u);
    XT_EXPECT(t, nla_reserve_nohdr(skb, 4) != nullptr);
    XT_EXPECT_EQ(t, skb->len, 15u);
    XT_EXPECT_EQ(t, memcmp(skb->data + 11, "\0\0\0\0", 4), 0);

    // A buffer with paged data has no tail room.
    skbuff *paged = alloc_skb(64, GFP_KERNEL);
    XT_ASSERT(t, paged != nullptr);
    paged->data_len = 1;
    XT_EXPECT_EQ(t, skb_tailroom(paged), 0u);
    XT_EXPECT_EQ(t, nla_put(paged, 1, 4, "abcd"), -EMSGSIZE);
    XT_EXPECT(t, nla_reserve(paged, 1, 4) == nullptr);
    XT_EXPECT_EQ(t, nla_append(paged, 1, "a"), -EMSGSIZE);
    XT_EXPECT(t, paged->tail == paged->data);
    kfree_skb(paged);
    kfree_skb(skb);

    // A netlink message has room for its header and the payload asked for.
    skbuff *msg = nlmsg_new(100, GFP_KERNEL);
    XT_ASSERT(t, msg != nullptr);
    XT_EXPECT(t, skb_tailroom(msg) >= NLMSG_HDRLEN + 100);
    kfree_skb(msg);
}

XTEST_SUITE(nlattr, XTEST_CASE(nlattr_validate_classes), XTEST_CASE(nlattr_parse_table),
            XTEST_CASE(nlattr_parse_overrun), XTEST_CASE(nlattr_nested),
            XTEST_CASE(nlattr_find_and_compare), XTEST_CASE(nlattr_policy_len),
            XTEST_CASE(nlattr_put), XTEST_CASE(nlattr_put_nohdr));
