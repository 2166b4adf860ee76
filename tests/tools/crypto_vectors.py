#!/usr/bin/env python3
"""Published test vectors of the self-test table's rows for algorithms
this system does not build, with their expected results computed by the
host's python3-cryptography and hashlib.

The inputs (keys, IVs, messages) are those of the published sources named
beside each row; the results the host computes are checked against a
published result where the source gives one (KNOWN). Writes
crypto/testmgr_published_internal.h, or with --check compares it with the file.
"""
import argparse
import hashlib
import hmac
import struct
import zlib
import sys
import warnings

warnings.simplefilter("ignore")
from cryptography.hazmat.primitives import cmac  # noqa: F401 (the check of the import)
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM, AESGCM

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import CAST5, SEED, Blowfish
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import CAST5, SEED, Blowfish

Camellia = algorithms.Camellia
AES = algorithms.AES


def h(s):
    return bytes.fromhex("".join(s.split()))


def crypt(alg, mode, data, enc=True):
    c = Cipher(alg, mode)
    o = c.encryptor() if enc else c.decryptor()
    return o.update(data) + o.finalize()


def ecb(alg, key, data):
    return crypt(alg(key), modes.ECB(), data)


def cbc(alg, key, iv, data):
    return crypt(alg(key), modes.CBC(iv), data)


# Results the published sources print, checked before anything is written.
KNOWN = []


def known(got, want):
    KNOWN.append((got, h(want)))
    return got


# --- block ciphers -------------------------------------------------------

def cipher_vecs(alg, cases):
    """cases: (key, iv or None, plaintext, taps or None); returns (enc, dec)."""
    enc, dec = [], []
    for key, iv, pt, taps, ct in cases:
        enc.append(dict(key=key, iv=iv, input=pt, result=ct, taps=taps))
        dec.append(dict(key=key, iv=iv, input=ct, result=pt, taps=taps))
    return enc, dec


def block_rows():
    rows = {}
    # FIPS-197 Appendix C.
    pt = h("00112233445566778899aabbccddeeff")
    aes_keys = [bytes(range(n)) for n in (16, 24, 32)]
    want = ["69c4e0d86a7b0430d8cdb78070b4c55a", "dda97ca4864cdfe06eaf70a0ec0d7191",
            "8ea2b7ca516745bfeafc49904b496089"]
    rows["ecb(aes)"] = cipher_vecs(AES, [(k, None, pt, None, known(ecb(AES, k, pt), w))
                                         for k, w in zip(aes_keys, want)])
    # RFC 3602 cases 1 and 2, SP 800-38A F.2.1 and F.2.5.
    sp_pt = h("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
              "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710")
    k128 = h("2b7e151628aed2a6abf7158809cf4f3c")
    k256 = h("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
    iv0f = bytes(range(16))
    cases = [
        (h("06a9214036b8a15b512e03d534120006"), h("3dafba429d9eb430b422da802c9fac41"),
         b"Single block msg", "e353779c1079aeb82708942dbe77181a"),
        (h("c286696d887c9aa0611bbb3e2025a45a"), h("562e17996d093d28ddb3ba695a2e6f58"),
         bytes(range(32)), "d296cd94c2cccf8a3a863028b5e1dc0a7586602d253cfff91b8266bea6d61ab1"),
        (k128, iv0f, sp_pt, "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                            "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"),
        (k256, iv0f, sp_pt, "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                            "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"),
    ]
    rows["cbc(aes)"] = cipher_vecs(AES, [(k, iv, p, None, known(cbc(AES, k, iv, p), w))
                                         for k, iv, p, w in cases])
    # SP 800-38A F.5.1, F.5.3, F.5.5.
    ctr0 = h("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
    k192 = h("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b")
    want = ["874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
            "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee",
            "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
            "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050",
            "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
            "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"]
    rows["ctr(aes)"] = cipher_vecs(AES, [
        (k, ctr0, sp_pt, None, known(crypt(AES(k), modes.CTR(ctr0), sp_pt), w))
        for k, w in zip([k128, k192, k256], want)])
    # RFC 3686 test vectors 1 to 6 (key, nonce, IV, plaintext); vector 3
    # again in three pieces.
    v = [
        ("ae6852f8121067cc4bf7a5765577f39e", "00000030", "0000000000000000", b"Single block msg",
         "e4095d4fb7a7b3792d6175a3261311b8"),
        ("7e24067817fae0d743d6ce1f32539163", "006cb6db", "c0543b59da48d90b", bytes(range(32)),
         "5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28"),
        ("7691be035e5020a8ac6e618529f9a0dc", "00e0017b", "27777f3f4a1786f0", bytes(range(36)), None),
        ("16af5b145fc9f579c175f93e3bfb0eed863d06ccfdb78515", "00000048", "36733c147d6d93cb",
         b"Single block msg", None),
        ("7c5cb2401b3dc33c19e7340819e0f69c678c3db8e6f6a91a", "0096b03b", "020c6eadc2cb500d",
         bytes(range(32)), None),
        ("776beff2851db06f4c8a0542c8696f6c6a81af1eec96b4d37fc1d689e6c1c104", "00000060",
         "db5672c97aa8f0b2", b"Single block msg", None),
    ]
    enc, dec = [], []
    for key, nonce, iv, p, w in v:
        ct = crypt(AES(h(key)), modes.CTR(h(nonce + iv + "00000001")), p)
        if w:
            known(ct, w)
        enc.append(dict(key=h(key + nonce), iv=h(iv), input=p, result=ct, taps=None))
        dec.append(dict(key=h(key + nonce), iv=h(iv), input=ct, result=p, taps=None))
    enc.append(dict(enc[2], taps=[12, 19, 5]))
    rows["rfc3686(ctr(aes))"] = (enc, dec)
    # RFC 3962 Appendix B: "chicken teriyaki", zero IV, the first 17, 31,
    # 32, 47, 48 and 64 bytes of the text.
    key = b"chicken teriyaki"
    text = b"I would like the General Gau's Chicken, please, and wonton soup."
    want = {17: "c6353568f2bf8cb4d8a580362da7ff7f97", 32: "39312523a78662d5be7fcbcc98ebf5a8"
            "97687268d6ecccc0c07b25e25ecfe584"}
    cases = []
    for n in (17, 31, 32, 47, 48, 64):
        ct = cts_encrypt(key, text[:n])
        if n in want:
            known(ct, want[n])
        cases.append((key, None, text[:n], None, ct))
    rows["cts(cbc(aes))"] = cipher_vecs(AES, cases)
    # IEEE 1619 XTS-AES vectors 2, 3 and 4, and vector 4's keys at sector 1.
    k1 = h("27182818284590452353602874713526624977572470936999595749669676273141592653589793238462643383279502884197169399375105820974944592")
    cases = [
        (b"\x11" * 16 + b"\x22" * 16, 0x3333333333, b"\x44" * 32,
         "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"),
        (h("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0") + b"\x22" * 16, 0x3333333333, b"\x44" * 32,
         "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"),
        (k1, 0, bytes(range(256)) * 2, None),
        (k1, 1, bytes(range(256)) * 2, None),
    ]
    out = []
    for key, sector, p, w in cases:
        tweak = sector.to_bytes(16, "little")
        ct = crypt(AES(key), modes.XTS(tweak), p)
        if w:
            known(ct, w)
        out.append((key, tweak, p, None, ct))
    rows["xts(aes)"] = cipher_vecs(AES, out)
    # RFC 3713 Appendix A.
    ck = h("0123456789abcdeffedcba9876543210")
    ckeys = [ck, ck + h("0011223344556677"), ck + h("00112233445566778899aabbccddeeff")]
    want = ["67673138549669730857065648eabe43", "b4993401b3e996f84ee5cee7d79b09b9",
            "9acc237dff16d76c20ef7c919e3a7509"]
    rows["ecb(camellia)"] = cipher_vecs(Camellia, [
        (k, None, ck, None, known(ecb(Camellia, k, ck), w)) for k, w in zip(ckeys, want)])
    # RFC 3713's keys over SP 800-38A's IV and text.
    rows["cbc(camellia)"] = cipher_vecs(Camellia, [
        (k, iv0f, sp_pt[:32], None, cbc(Camellia, k, iv0f, sp_pt[:32])) for k in ckeys[::2]])
    # Schneier's Blowfish vectors, and his CBC example (29 bytes, zero padded).
    bf = [("0000000000000000", "0000000000000000", "4ef997456198dd78"),
          ("ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"),
          ("3000000000000000", "1000000000000001", "7d856f9a613063f2"),
          ("1111111111111111", "1111111111111111", "2466dd878b963c9d"),
          ("0123456789abcdef", "1111111111111111", "61f9c3802281b096"),
          ("fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d")]
    rows["ecb(blowfish)"] = cipher_vecs(Blowfish, [
        (h(k), None, h(p), None, known(ecb(Blowfish, h(k), h(p)), w)) for k, p, w in bf])
    bk = h("0123456789abcdeff0e1d2c3b4a59687")
    bp = b"7654321 Now is the time for \0\0\0\0"
    rows["cbc(blowfish)"] = cipher_vecs(Blowfish, [
        (bk, h("fedcba9876543210"), bp, None,
         known(cbc(Blowfish, bk, h("fedcba9876543210"), bp),
               "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc"))])
    # RFC 2144 Appendix B.1.
    c5 = [("0123456712345678234567893456789a", "238b4fe5847e44b2"),
          ("01234567123456782345", "eb6a711a2c02271b"), ("0123456712", "7ac816d16e9b302e")]
    c5p = h("0123456789abcdef")
    rows["ecb(cast5)"] = cipher_vecs(CAST5, [
        (h(k), None, c5p, None, known(ecb(CAST5, h(k), c5p), w)) for k, w in c5])
    # RFC 4269 Appendix B.
    sd = [("00" * 16, "000102030405060708090a0b0c0d0e0f", "5ebac6e0054e166819aff1cc6d346cdb"),
          ("000102030405060708090a0b0c0d0e0f", "00" * 16, "c11f22f20140505084483597e4370f43"),
          ("4706480851e61be85d74bfb3fd956185", "83a2f8a288641fb9a4e9a5cc2f131c7d",
           "ee54d13ebcae706d226bc3142cd40d4a"),
          ("28dbc3bc49ffd87dcfa509b11d422be7", "b41e6be2eba84a148e2eed84593c5ec7",
           "9b9b7bfcd1813cb95d0b3618f40f5122")]
    rows["ecb(seed)"] = cipher_vecs(SEED, [
        (h(k), None, h(p), None, known(ecb(SEED, h(k), h(p)), w)) for k, p, w in sd])
    # The RC4 vectors of the sci.crypt posting (1 to 4); its first key over
    # longer texts.
    k = h("0123456789abcdef")
    rc = [(k, k, "75b7878099e0c596"), (k, bytes(8), "7494c2e7104b0879"),
          (bytes(8), bytes(8), "de188941a3375d3a"), (h("ef012345"), bytes(10), "d6a141a7ec3c38dfbd61"),
          (k, b"\x01" * 512, None), (k, bytes(range(256)), None), (k, b"\xff" * 40, None)]
    rows["ecb(arc4)"] = cipher_vecs(None, [
        (key, None, p, None, known(rc4(key, p), w) if w else rc4(key, p)) for key, p, w in rc])
    return rows


def rc4(key, data):
    s, j = list(range(256)), 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255
        s[i], s[j] = s[j], s[i]
    out, i, j = bytearray(), 0, 0
    for c in data:
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        out.append(c ^ s[(s[i] + s[j]) & 255])
    return bytes(out)


def cts_encrypt(key, pt):
    """CBC with ciphertext stealing, the last two blocks swapped (RFC 3962)."""
    n = len(pt)
    if n == 16:
        return cbc(AES, key, bytes(16), pt)
    padded = pt + bytes(-n % 16)
    c = cbc(AES, key, bytes(16), padded)
    r = n - 16 * ((n - 1) // 16)
    return c[:-32] + c[-16:] + c[-32:-16][:r]


# --- AEADs ---------------------------------------------------------------

def aead_rows():
    rows = {}
    # GCM's published test cases 1 to 4, 7 to 9 and 13 to 15 (96-bit
    # IVs); case 4 again in pieces.
    gk = h("feffe9928665731c6d6a8f9467308308")
    gp = h("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
           "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255")
    giv = h("cafebabefacedbaddecaf888")
    ga = h("feedfacedeadbeeffeedfacedeadbeefabaddad2")
    cases = [
        (bytes(16), bytes(12), b"", b"", "58e2fccefa7e3061367f1d57a4e7455a"),
        (bytes(16), bytes(12), bytes(16), b"", "0388dace60b6a392f328c2b971b2fe78"
                                               "ab6e47d42cec13bdf53a67b21257bddf"),
        (gk, giv, gp, b"", None),
        (gk, giv, gp[:60], ga, None),
        (bytes(24), bytes(12), b"", b"", "cd33b28ac773f74ba00ed1f312572435"),
        (bytes(24), bytes(12), bytes(16), b"", None),
        (gk + gk[:8], giv, gp, b"", None),
        (bytes(32), bytes(12), b"", b"", "530f8afbc74536b9a963b4f1c4cb738b"),
        (bytes(32), bytes(12), bytes(16), b"", None),
    ]
    enc, dec = [], []
    for key, iv, p, a, w in cases:
        ct = AESGCM(key).encrypt(iv, p, a or None)
        if w:
            known(ct, w)
        enc.append(dict(key=key, iv=iv, input=p, assoc=a, result=ct))
        dec.append(dict(key=key, iv=iv, input=ct, assoc=a, result=p))
    enc[8] = dict(enc[3], taps=[7, 53], ataps=[2, 18])
    dec = dec[:7] + [dict(dec[3], taps=[60, 16], ataps=[20])]
    rows["gcm(aes)"] = (enc, dec)
    # RFC 3610 packet vectors 1 to 6 (8-byte tags) and 13 (10 bytes); the
    # IV is L - 1 (here 1) and the 13-byte nonce.
    key = h("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf")
    enc, dec = [], []
    for n in (1, 2, 3, 4, 5, 6):
        nonce = bytes([0, 0, 0, n + 2, n + 1, n, n - 1]) + h("a0a1a2a3a4a5")
        alen = 8 if n <= 3 else 12
        a = bytes(range(alen))
        p = bytes(range(alen, 31 + (n - 1) % 3))
        ct = AESCCM(key, tag_length=8).encrypt(nonce, p, a)
        if n == 1:
            known(ct, "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0")
        enc.append(dict(key=key, iv=b"\x01" + nonce + b"\0\0", input=p, assoc=a, result=ct))
        dec.append(dict(key=key, iv=b"\x01" + nonce + b"\0\0", input=ct, assoc=a, result=p))
    key13 = h("d7828d13b2b0bdc325a76236df93cc6b")
    nonce = h("00412b4ea9cdbe3c9696766cfa")
    a = h("0be1a88bace018b1")
    p = h("08e8cf97d820ea258460e96ad9cf5289054d895ceac47c")
    ct = AESCCM(key13, tag_length=10).encrypt(nonce, p, a)
    enc.append(dict(key=key13, iv=b"\x01" + nonce + b"\0\0", input=p, assoc=a, result=ct))
    dec.append(dict(key=key13, iv=b"\x01" + nonce + b"\0\0", input=ct, assoc=a, result=p))
    rows["ccm(aes)"] = (enc, dec)
    # RFC 4309's form of the packets above: the key ends in a 3-byte salt,
    # the nonce is salt and 8-byte IV (L = 4), tags of 8, 12 and 16 bytes;
    # decryption also meets four forged tags, which it must refuse.
    enc, dec, forged = [], [], []
    for n in range(7):
        salt = bytes([0, 0, n + 3])
        iv = bytes([n + 2, n + 1, n]) + h("a0a1a2a3a4")
        tag = (8, 12, 16)[n % 3]
        a = bytes(range(8 + 4 * (n // 3)))
        p = bytes(range(len(a), 31 + n))
        ct = AESCCM(key, tag_length=tag).encrypt(salt + iv, p, a)
        v = dict(key=key + salt, iv=iv, input=p, assoc=a, result=ct)
        enc.append(v)
        dec.append(dict(v, input=ct, result=p))
        if n < 4:
            forged.append(dict(v, input=ct[:-1] + bytes([ct[-1] ^ 1]), result=p, novrfy=True))
    rows["rfc4309(ccm(aes))"] = (enc, dec[:6] + forged)
    return rows


# --- hashes --------------------------------------------------------------

def hash_vecs(fn, cases):
    """cases: (key or None, message, taps or None)."""
    return [dict(key=k, plaintext=m, digest=fn(k, m), taps=t) for k, m, t in cases]


def hash_rows():
    rows = {}
    abc, abc56 = b"abc", b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"
    abc112 = (b"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
              b"ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu")
    plain = lambda name: (lambda k, m: hashlib.new(name, m).digest())
    keyed = lambda name: (lambda k, m: hmac.new(k, m, name).digest())
    # FIPS 180-2's examples; the two-block one also in pieces.
    known(hashlib.sha1(abc).digest(), "a9993e364706816aba3e25717850c26c9cd0d89d")
    for name in ("sha1", "sha224", "sha256"):
        rows[name] = hash_vecs(plain(name), [(None, abc, None), (None, abc56, [28, 28])])
    for name in ("sha384", "sha512"):
        rows[name] = hash_vecs(plain(name), [(None, abc, None), (None, abc56, None),
                                             (None, abc112, None), (None, abc112, [63, 49])])
    # RFC 2202 (HMAC-SHA-1) and RFC 2286 (HMAC-RIPEMD-160), cases 1 to 7;
    # case 3 again in pieces.
    rfc2202 = [(b"\x0b" * 20, b"Hi There"), (b"Jefe", b"what do ya want for nothing?"),
               (b"\xaa" * 20, b"\xdd" * 50), (bytes(range(1, 26)), b"\xcd" * 50),
               (b"\x0c" * 20, b"Test With Truncation"),
               (b"\xaa" * 80, b"Test Using Larger Than Block-Size Key - Hash Key First"),
               (b"\xaa" * 80, b"Test Using Larger Than Block-Size Key and Larger Than One "
                              b"Block-Size Data")]
    known(hmac.new(*rfc2202[0], "sha1").digest(), "b617318655057264e28bc0b6fb378c8ef146be00")
    for name, row in (("sha1", "hmac(sha1)"), ("ripemd160", "hmac(rmd160)")):
        cases = [(k, m, None) for k, m in rfc2202[:6]] + [(rfc2202[2][0], rfc2202[2][1], [20, 30])]
        rows[row] = hash_vecs(keyed(name), cases)
    # RFC 4231 test cases 1 to 4, 6 and 7; RFC 4868's two 32-byte keys for
    # HMAC-SHA-256; case 2 again in pieces.
    rfc4231 = [(b"\x0b" * 20, b"Hi There"), (b"Jefe", b"what do ya want for nothing?"),
               (b"\xaa" * 20, b"\xdd" * 50), (bytes(range(1, 26)), b"\xcd" * 50),
               (b"\xaa" * 131, b"Test Using Larger Than Block-Size Key - Hash Key First"),
               (b"\xaa" * 131, b"This is a test using a larger than block-size key and a larger "
                               b"than block-size data. The key needs to be hashed before being "
                               b"used by the HMAC algorithm.")]
    known(hmac.new(*rfc4231[0], "sha256").digest(),
          "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")
    piece = (rfc4231[1][0], rfc4231[1][1], [4, 24])
    for name in ("sha224", "sha384", "sha512"):
        rows["hmac(%s)" % name] = hash_vecs(keyed(name), [(k, m, None) for k, m in rfc4231[:3]]
                                            + [piece])
    rfc4868 = [(b"\x0b" * 32, b"Hi There"), (b"JefeJefeJefeJefeJefeJefeJefeJefe",
                                            b"what do ya want for nothing?"),
               (b"\xaa" * 32, b"\xdd" * 50)]
    rows["hmac(sha256)"] = hash_vecs(keyed("sha256"), [(k, m, None) for k, m in rfc4231 + rfc4868]
                                     + [piece])
    # The RIPEMD-160 authors' vectors and the alphabet three times; the
    # 80-byte one also in pieces.
    rmd = [b"", b"a", b"abc", b"message digest", b"abcdefghijklmnopqrstuvwxyz", abc56,
           b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", b"1234567890" * 8,
           b"abcdefghijklmnopqrstuvwxyz" * 3]
    known(hashlib.new("ripemd160", b"abc").digest(), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc")
    rows["rmd160"] = hash_vecs(plain("ripemd160"), [(None, m, None) for m in rmd]
                               + [(None, rmd[7], [40, 40])])
    # RFC 3566 test cases 1 to 6; cases 4 and 6 again in pieces.
    xk = bytes(range(16))
    xm = [b"", bytes(range(3)), bytes(range(16)), bytes(range(20)), bytes(range(32)),
          bytes(range(34))]
    known(xcbc(xk, b""), "75f0251d528ac01c4573dfd584d79f29")
    rows["xcbc(aes)"] = hash_vecs(lambda k, m: xcbc(k, m), [(xk, m, None) for m in xm[:4]]
                                  + [(xk, xm[3], [10, 10]), (xk, xm[5], [17, 17])])
    # CRC32C: the check value of "123456789", sequential bytes without key
    # (the register starts at all ones) and with 4-byte seeds (little-endian,
    # the register's start); the digest is the complemented register,
    # little-endian. 40 bytes again in pieces.
    known(crc32c(None, b"123456789"), "839206e3")
    seqs = [b"", b"123456789"] + [bytes(range(n)) for n in (1, 8, 16, 32, 40, 64)]
    seeded = [(struct.pack("<I", s), bytes(range(k, k + 40)))
              for s, k in ((0x87a9cbed, 1), (0xffffffff, 41), (0x00000000, 81), (0x12345678, 121),
                           (0x9abcdef0, 161))]
    rows["crc32c"] = hash_vecs(crc32c, [(None, m, None) for m in seqs]
                               + [(k, m, None) for k, m in seeded] + [(None, seqs[6], [3, 37])])
    return rows


def crc32c(key, msg):
    crc = struct.unpack("<I", key)[0] if key else 0xffffffff
    for c in msg:
        crc ^= c
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82f63b78 if crc & 1 else 0)
    return struct.pack("<I", crc ^ 0xffffffff)


def xcbc(key, msg):
    k1 = ecb(AES, key, b"\x01" * 16)
    k2 = ecb(AES, key, b"\x02" * 16)
    k3 = ecb(AES, key, b"\x03" * 16)
    if msg and len(msg) % 16 == 0:
        last, pad = msg[-16:], k2
        body = msg[:-16]
    else:
        n = len(msg) - len(msg) % 16
        body, last = msg[:n], msg[n:] + b"\x80" + bytes(15 - len(msg) % 16)
        pad = k3
    e = bytes(16)
    for i in range(0, len(body), 16):
        e = ecb(AES, k1, bytes(a ^ b for a, b in zip(e, body[i:i + 16])))
    return ecb(AES, k1, bytes(a ^ b ^ c for a, b, c in zip(e, last, pad)))


# --- compressors ---------------------------------------------------------

# Two sample texts: a sentence on deflate itself and a line repeated.
TEXTS = [b"Deflate is a lossless compressed data format that "
         b"compresses data using a combination of the LZ77 algorithm and Huffman "
         b"coding, with efficiency comparable to the best currently available "
         b"general-purpose compression methods.",
         b"Join us now and share the software; you'll be free, hackers, you'll be free. " * 3]


def comp_rows():
    # Raw deflate, 2 KB window (11 bits), default level and memory level.
    def deflate(data):
        c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -11, 8)
        return c.compress(data) + c.flush()
    out = [(t, deflate(t)) for t in TEXTS]
    for t, c in out:
        assert zlib.decompress(c, -11) == t and len(t) <= 512 and len(c) <= 512
    return {"deflate": ([dict(input=t, output=c) for t, c in out],
                        [dict(input=c, output=t) for t, c in out])}


def comp_entry(v):
    return "{ %d, %d, %s, %s }" % (len(v["input"]), len(v["output"]), cstr(v["input"]),
                                   cstr(v["output"]))


# --- output --------------------------------------------------------------

def cstr(b):
    return '"' + "".join("\\x%02x" % c for c in b) + '"'


def fields(pairs):
    return "{ " + ", ".join(".%s = %s" % p for p in pairs if p[1] is not None) + " }"


def cipher_entry(v):
    t = v.get("taps")
    return fields([("key", cstr(v["key"])), ("iv", cstr(v["iv"]) if v["iv"] else None),
                   ("input", cstr(v["input"])), ("result", cstr(v["result"])),
                   ("tap", "{ %s }" % ", ".join(map(str, t)) if t else None),
                   ("np", str(len(t)) if t else None), ("klen", str(len(v["key"]))),
                   ("ilen", str(len(v["input"]))), ("rlen", str(len(v["result"])))])


def aead_entry(v):
    t, at = v.get("taps"), v.get("ataps")
    return fields([("key", cstr(v["key"])), ("iv", cstr(v["iv"])), ("input", cstr(v["input"])),
                   ("assoc", cstr(v["assoc"])), ("result", cstr(v["result"])),
                   ("tap", "{ %s }" % ", ".join(map(str, t)) if t else None),
                   ("atap", "{ %s }" % ", ".join(map(str, at)) if at else None),
                   ("np", str(len(t)) if t else None), ("anp", str(len(at)) if at else None),
                   ("novrfy", "1" if v.get("novrfy") else None),
                   ("klen", str(len(v["key"]))), ("ilen", str(len(v["input"]))),
                   ("alen", str(len(v["assoc"]))), ("rlen", str(len(v["result"])))])


def hash_entry(v):
    t = v.get("taps")
    assert len(v["plaintext"]) < 256 and (not v["key"] or len(v["key"]) < 256)
    return fields([("key", cstr(v["key"]) if v["key"] else None),
                   ("plaintext", cstr(v["plaintext"])), ("digest", cstr(v["digest"])),
                   ("tap", "{ %s }" % ", ".join(map(str, t)) if t else None),
                   ("psize", str(len(v["plaintext"]))), ("np", str(len(t)) if t else None),
                   ("ksize", str(len(v["key"])) if v["key"] else None)])


def ident(row):
    return "".join(c if c.isalnum() else "_" for c in row).strip("_").replace("__", "_")


def render():
    out = ["// Generated by tests/tools/crypto_vectors.py: published vectors of the",
           "// rows for algorithms built elsewhere, results computed by the host.",
           "#pragma once", ""]
    table = []
    for rows, kind, entry, struct_ in ((block_rows(), "CIPHER", cipher_entry, "selftest_cipher_vec"),
                                       (aead_rows(), "AEAD", aead_entry, "selftest_aead_vec")):
        for row, (enc, dec) in sorted(rows.items()):
            for side, vecs in (("enc", enc), ("dec", dec)):
                out.append("static const %s %s_%s_tv[] = {" % (struct_, ident(row), side))
                out += ["    %s," % entry(v) for v in vecs]
                out.append("};")
            table.append("#define PUBLISHED_%s %s(%s_enc_tv, %s_dec_tv)" %
                         (ident(row).upper(), kind, ident(row), ident(row)))
    for row, (c, d) in sorted(comp_rows().items()):
        for side, vecs in (("comp", c), ("decomp", d)):
            out.append("static const selftest_comp_vec %s_%s_tv[] = {" % (ident(row), side))
            out += ["    %s," % comp_entry(v) for v in vecs]
            out.append("};")
        table.append("#define PUBLISHED_%s COMP(%s_comp_tv, %s_decomp_tv)" %
                     (ident(row).upper(), ident(row), ident(row)))
    for row, vecs in sorted(hash_rows().items()):
        out.append("static const selftest_hash_vec %s_tv[] = {" % ident(row))
        out += ["    %s," % hash_entry(v) for v in vecs]
        out.append("};")
        table.append("#define PUBLISHED_%s HASH(%s_tv)" % (ident(row).upper(), ident(row)))
    return "\n".join(out + [""] + table) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("header")
    p.add_argument("--check", action="store_true", help="compare instead of writing")
    a = p.parse_args()
    text = render()
    bad = [(g.hex(), w.hex()) for g, w in KNOWN if g != w]
    for g, w in bad:
        print("published result %s, host computed %s" % (w, g), file=sys.stderr)
    if bad:
        return 1
    if a.check:
        with open(a.header) as f:
            if f.read() != text:
                print("%s differs from what the host computes" % a.header, file=sys.stderr)
                return 1
        print("%d published results agree; %s matches" % (len(KNOWN), a.header))
        return 0
    with open(a.header, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
