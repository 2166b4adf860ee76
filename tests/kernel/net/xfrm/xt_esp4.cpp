// ESP for IPv4 as the test image carries it: header, CBC-encrypted payload
// with its padding trailer, and a 96-bit HMAC over header, IV and
// ciphertext; with the tunnel and transport modes of family 2. Modes
// leave the next protocol in the IPv4 header's protocol field for the
// type, which puts 50 there.
#include <net/ip.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <xumel/crypto.h>
#include <xumel/crypto_hash.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/random.h>
#include <xumel/scatterlist.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "xt_esp4.h"

// Per-SA state, kept in x->data from xt_esp_init until xt_esp_destroy. After a failed init either
// handle may be null or an error pointer, so it must be tested before it is freed. icv_len is in
// bytes and at most 64 in an SA that was set up successfully.
struct xt_esp_data {
    crypto_blkcipher *cipher;
    crypto_shash *auth;
    unsigned icv_len;
};

// The 8 bytes at the start of the ESP packet, in network byte order. The 8-byte IV follows
// directly, so the ciphertext begins at offset 16.
struct xt_esp_hdr {
    __be32 spi;
    __be32 seq;
};

// Must stay a power of two, since the padding and MTU sums use it as a bit mask.
#define XT_ESP4_BLOCK 8

// Digests into a full-size buffer and copies out only the first icv_len bytes, so a 16-byte MD5
// result becomes a 12-byte ICV. The descriptor's buffer is made of u64 to keep it aligned.
static int xt_esp_icv(xt_esp_data *esp, const u8 *data, unsigned len, u8 *out) {
    u64 buf[(sizeof(shash_work_desc) + HASH_MAX_DESCSIZE + 7) / 8];
    shash_work_desc *desc = (shash_work_desc *)buf;
    desc->tfm = esp->auth;
    desc->flags = 0;
    u8 full[64];
    int err = crypto_shash_digest(desc, data, len, full);
    memcpy(out, full, esp->icv_len);
    return err;
}

// Works in place on one contiguous buffer, which xt_esp_own has to provide first; len must be a
// multiple of the block size.
static int xt_esp_crypt(xt_esp_data *esp, u8 *iv, u8 *data, unsigned len, bool enc) {
    scatterlist sg;
    sg_init_one(&sg, data, len);
    // CBC chaining may update the IV it is given. Working on a copy keeps the IV in the packet as
    // it was, which matters on output because it is sent and covered by the ICV.
    u8 ivc[XT_ESP4_IV];
    memcpy(ivc, iv, sizeof(ivc));
    blkcipher_call call = { esp->cipher, ivc, 0 };
    return enc ? crypto_blkcipher_encrypt_iv(&call, &sg, &sg, len) : crypto_blkcipher_decrypt_iv(&call, &sg, &sg, len);
}

// Copes with an init that stopped half way: the zeroed allocation leaves handles never reached
// null, and a failed allocation leaves an error pointer. Clearing x->data makes a second call
// harmless.
static void xt_esp_destroy(xfrm_state *x) {
    xt_esp_data *esp = (xt_esp_data *)x->data;
    if (!esp)
        return;
    if (esp->cipher && !IS_ERR(esp->cipher))
        crypto_free_blkcipher(esp->cipher);
    if (esp->auth && !IS_ERR(esp->auth))
        crypto_free_shash(esp->auth);
    kfree(esp);
    x->data = nullptr;
}

static int xt_esp_init(xfrm_state *x) {
    // This type needs a separate cipher and authenticator; a combined-mode algorithm is refused.
    if (!x->ealg || !x->aalg || x->aead)
        return -EINVAL;
    xfrm_alg_entry *a = xfrm_aalg_get_byname(x->aalg->alg_name, 1);
    if (!a)
        return -EINVAL;
    xt_esp_data *esp = (xt_esp_data *)kzalloc(sizeof(*esp), GFP_KERNEL);
    if (!esp)
        return -ENOMEM;
    // Attached before the steps that can fail, so the later error returns free nothing and leave
    // the cleanup to xt_esp_destroy.
    x->data = esp;
    // The table gives the truncated length in bits: 96 / 8 = 12 bytes.
    esp->icv_len = a->info[0] / 8;
    esp->cipher = crypto_alloc_blkcipher(x->ealg->alg_name, 0, 0);
    esp->auth = crypto_alloc_shash(x->aalg->alg_name, 0, 0);
    // The 64 matches the digest buffers in xt_esp_icv and xt_esp_input; raising one means raising
    // all.
    if (IS_ERR(esp->cipher) || IS_ERR(esp->auth) || esp->icv_len > 64)
        return -EINVAL;
    // Each key lies directly behind its algorithm structure, with its length in bits: 192 bits are
    // read as 24 bytes.
    const u8 *ekey = (const u8 *)(x->ealg + 1), *akey = (const u8 *)(x->aalg + 1);
    if (crypto_blkcipher_setkey(esp->cipher, ekey, (x->ealg->alg_key_len + 7) / 8) ||
        crypto_shash_setkey(esp->auth, akey, (x->aalg->alg_key_len + 7) / 8))
        return -EINVAL;
    // Transport needs 8 + 8 = 16 bytes in front; tunnel adds the 20-byte outer header for 36. The
    // mode output functions push exactly this much.
    x->props.header_len = (int)(sizeof(xt_esp_hdr) + XT_ESP4_IV);
    if (x->props.mode == XFRM_MODE_TUNNEL)
        x->props.header_len += (int)sizeof(iphdr);
    // The worst case: 7 bytes of padding, the pad length and next protocol bytes, and the ICV, so
    // 7 + 2 + 12 = 21.
    x->props.trailer_len = (int)(XT_ESP4_BLOCK - 1 + 2 + esp->icv_len);
    return 0;
}

static u32 xt_esp_mtu(xfrm_state *x, int mtu) {
    xt_esp_data *esp = (xt_esp_data *)x->data;
    // In tunnel mode an MTU of 1500 leaves 1500 - 36 - 12 = 1452, rounded down to 1448 for whole
    // blocks; less the two trailer bytes, 1446 remain for the payload.
    int room = mtu - x->props.header_len - (int)esp->icv_len;
    return (u32)((room & ~(XT_ESP4_BLOCK - 1)) - 2);
}

// Makes the data area private and linear, with tail bytes free at its end.
static int xt_esp_own(skbuff *skb, unsigned tail) {
    if (skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, (int)skb->data_len))
        return -ENOMEM;
    // Signed on purpose: ample tailroom gives a negative need, which means no growth.
    int need = (int)tail - (int)skb_tailroom(skb);
    // A clone shares its data with another buffer, so it is copied before anything is written in
    // place. The copy moves the data, so callers take their pointers only after this function
    // returns.
    if (skb_cloned(skb) || need > 0)
        return pskb_expand_head(skb, 0, need > 0 ? need : 0, GFP_ATOMIC);
    return 0;
}

// Received ESP in UDP is undone; sending it is left out.
static int xt_esp_output(xfrm_state *x, skbuff *skb) {
    xt_esp_data *esp = (xt_esp_data *)x->data;
    if (x->encap)
        return -EINVAL;
    int err = xt_esp_own(skb, XT_ESP4_BLOCK + 1 + esp->icv_len);
    if (err)
        return err;
    iphdr *iph = ip_hdr(skb);
    u8 *eh = skb_transport_header(skb);
    u8 *payload = eh + sizeof(xt_esp_hdr) + XT_ESP4_IV;
    unsigned plen = (unsigned)(skb->tail - payload);
    // Fills payload plus two trailer bytes up to a whole block: for plen 20, 22 needs 2 more to
    // make 24.
    unsigned padlen = (0u - (plen + 2)) & (XT_ESP4_BLOCK - 1);
    u8 *trailer = skb_put(skb, padlen + 2);
    for (unsigned i = 0; i < padlen; i++)
        trailer[i] = (u8)(i + 1);
    trailer[padlen] = (u8)padlen;
    // The protocol the mode left in the IP header has to be saved here, before the field is
    // overwritten with ESP below.
    trailer[padlen + 1] = iph->protocol;
    xt_esp_hdr *h = (xt_esp_hdr *)eh;
    h->spi = x->id.spi;
    h->seq = htonl((u32)XFRM_SEQ_CB(skb)->seq.output);
    get_random_bytes(eh + sizeof(xt_esp_hdr), XT_ESP4_IV);
    // Encryption comes before the ICV, which covers the ciphertext. The SPI, sequence number and
    // IV must be final by then too.
    err = xt_esp_crypt(esp, eh + sizeof(xt_esp_hdr), payload, plen + padlen + 2, true);
    if (err)
        return err;
    u8 *icv = skb_put(skb, esp->icv_len);
    err = xt_esp_icv(esp, eh, (unsigned)(icv - eh), icv);
    iph->protocol = IPPROTO_ESP;
    return err;
}

// With data at the ESP header: leaves data at the payload and answers the
// next protocol, or -EBADMSG for a wrong ICV.
static int xt_esp_input(xfrm_state *x, skbuff *skb) {
    xt_esp_data *esp = (xt_esp_data *)x->data;
    unsigned head = sizeof(xt_esp_hdr) + XT_ESP4_IV;
    // The smallest packet is 16 bytes of header and IV, one cipher block and the ICV: 36 bytes
    // with a 12-byte ICV.
    if (skb->len < head + XT_ESP4_BLOCK + esp->icv_len)
        return -EINVAL;
    unsigned clen = skb->len - head - esp->icv_len;
    if (clen % XT_ESP4_BLOCK)
        return -EINVAL;
    if (xt_esp_own(skb, 0))
        return -ENOMEM;
    u8 *eh = skb->data;
    u8 icv[64];
    // Checked before decryption, so a packet that fails leaves with its data still encrypted.
    if (xt_esp_icv(esp, eh, skb->len - esp->icv_len, icv) || memcmp(icv, eh + skb->len - esp->icv_len, esp->icv_len))
        return -EBADMSG;
    if (xt_esp_crypt(esp, eh + sizeof(xt_esp_hdr), eh + head, clen, false))
        return -EINVAL;
    u8 padlen = eh[head + clen - 2], nexthdr = eh[head + clen - 1];
    // The pad length comes from the packet and must fit, with its two trailer bytes, inside the
    // ciphertext; otherwise the trim below would cut into the header.
    if (padlen + 2u > clen)
        return -EINVAL;
    // Drops padding, trailer and ICV in one go: with clen 24 and padlen 2 the length becomes 36,
    // and pulling 16 leaves the 20 payload bytes.
    skb_trim(skb, head + clen - padlen - 2);
    __skb_pull(skb, head);
    skb_reset_transport_header(skb);
    return nexthdr;
}

static const xfrm_type_ops xt_esp4_type = {
    .description = "ESP4",
    .owner = nullptr,
    .proto = IPPROTO_ESP,
    .flags = XFRM_TYPE_REPLAY_PROT,
    .init_state = xt_esp_init,
    .destructor = xt_esp_destroy,
    .input = xt_esp_input,
    .output = xt_esp_output,
    .reject = nullptr,
    .hdr_offset = nullptr,
    .get_mtu = xt_esp_mtu,
};

// Transport: the IPv4 header moves to make room for the ESP header.
static int xt_transport4_output(xfrm_state *x, skbuff *skb) {
    iphdr *iph = ip_hdr(skb);
    unsigned ihl = ip_hdr_words(iph) * 4;
    u8 *payload = skb_network_header(skb) + ihl;
    // Data goes to the payload first, then back over the ESP and IP headers. With a 20-byte IP
    // header it ends 36 bytes before the payload, 16 lower than the header was, so the two copies
    // overlap and need memmove.
    __skb_pull(skb, (unsigned)(payload - skb->data));
    skb_push(skb, (unsigned)x->props.header_len + ihl);
    memmove(skb->data, iph, ihl);
    skb->l3_header = skb->data;
    // xt_esp_output writes the ESP header at the transport header, so this must point at the gap
    // just opened.
    skb->l4_header = skb->data + ihl;
    return 0;
}

static int xt_transport4_input(xfrm_state *, skbuff *skb) {
    unsigned ihl = ip_hdr_words(ip_hdr(skb)) * 4;
    // Data is at the decrypted payload, so the IP header is moved up against it, closing the gap
    // left by the ESP header and IV.
    u8 *nh = skb->data - ihl;
    if (nh != skb_network_header(skb)) {
        memmove(nh, skb_network_header(skb), ihl);
        skb->l3_header = nh;
    }
    skb_reset_transport_header(skb);
    return 0;
}

// Tunnel: a new IPv4 header in front carries the old packet.
static int xt_tunnel4_output2(xfrm_state *x, skbuff *skb) {
    xfrm_header_cb *cb = XFRM_HEADER_CB(skb);
    skb_push(skb, (unsigned)x->props.header_len);
    skb->l3_header = skb->data;
    // The ESP header goes right behind the outer header, and the old packet starts at header_len.
    skb->l4_header = skb->data + sizeof(iphdr);
    iphdr *top = ip_hdr(skb);
    top->version_ihl = 0x45;
    top->tos = cb->tos;
    top->frag_off = (x->props.flags & XFRM_STATE_NOPMTUDISC) ? 0 : (cb->frag_off & htons(IP_DF));
    top->id = cb->id;
    top->ttl = 64;
    // IPv4 in IPv4: xt_esp_output copies this into the trailer as the next protocol and then puts
    // 50 here.
    top->protocol = 4;
    top->saddr = x->props.saddr.a4;
    top->daddr = x->id.daddr.a4;
    // The length is not known yet, because xt_esp_output still appends its trailer and ICV. The
    // ICV starts at the ESP header, so it does not cover these fields.
    top->tot_len = 0;
    top->check = 0;
    return 0;
}

static int xt_tunnel4_output(xfrm_state *x, skbuff *skb) { return xfrm4_prepare_output(x, skb); }

static int xt_tunnel4_input(xfrm_state *, skbuff *skb) {
    // Only an inner IPv4 packet with a full basic header in linear data is accepted, since it is
    // treated as the network header from here on.
    if (XFRM_HEADER_CB(skb)->protocol != 4 || !pskb_may_pull(skb, sizeof(iphdr)))
        return -EINVAL;
    skb_reset_network_header(skb);
    skb->protocol = htons(0x0800);
    return 0;
}

static xfrm_mode_ops xt_transport4 = {
    .input2 = nullptr,
    .input = xt_transport4_input,
    .output2 = nullptr,
    .output = xt_transport4_output,
    .afinfo = nullptr,
    .owner = nullptr,
    .encap = XFRM_MODE_TRANSPORT,
    .flags = 0,
};

static xfrm_mode_ops xt_tunnel4 = {
    .input2 = xt_tunnel4_input,
    .input = xt_tunnel4_input,
    .output2 = xt_tunnel4_output2,
    .output = xt_tunnel4_output,
    .afinfo = nullptr,
    .owner = nullptr,
    .encap = XFRM_MODE_TUNNEL,
    .flags = XFRM_MODE_FLAG_TUNNEL,
};

static const inet_protocol_handler xt_esp4_protocol = {
    .handler = xfrm4_rcv,
    .err_handler = nullptr,
    .gso_send_check = nullptr,
    .gso_segment = nullptr,
    .gro_receive = nullptr,
    .gro_complete = nullptr,
    .flags = INET_PROTO_OWN_POLICY_CHECK | INET_PROTO_NETNS_READY,
};

// Stops at the first error. The protocol handler goes in last, so no ESP packet reaches xfrm4_rcv
// through it before the type and both modes are registered.
extern "C" int xt_esp4_register(void) {
    int err = xfrm_register_type(&xt_esp4_type, 2);
    if (!err)
        err = xfrm_register_mode(&xt_transport4, 2);
    if (!err)
        err = xfrm_register_mode(&xt_tunnel4, 2);
    if (!err)
        err = inet_add_protocol(&xt_esp4_protocol, IPPROTO_ESP);
    return err;
}

// Runs in reverse: reception stops before the modes and the type it depends on go away.
extern "C" void xt_esp4_unregister(void) {
    inet_del_protocol(&xt_esp4_protocol, IPPROTO_ESP);
    xfrm_unregister_mode(&xt_tunnel4, 2);
    xfrm_unregister_mode(&xt_transport4, 2);
    xfrm_unregister_type(&xt_esp4_type, 2);
}

static int __init xt_esp4_start(void) { return xt_esp4_register(); }
device_initcall(xt_esp4_start);
