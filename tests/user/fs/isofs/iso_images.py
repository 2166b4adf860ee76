#!/usr/bin/env python3
"""ISO 9660 images for the isofs tests, made by xorriso and genisoimage on the
host; the bad ones are copies patched at the format's published offsets.

    iso_images.py make OUTDIR    the test images
    iso_images.py bench OUTDIR   bench.iso, the benchmarks' image
    iso_images.py fuzz OUTDIR    fuzz/N.iso, damaged copies of the test
                                 images already made there

Besides the images it writes rr-expect.txt (xorriso's own listing of the
Rock Ridge image: mode, owner, group, size or device, path, link target)
rr-sums.txt (the CRC-32 of every file xorriso extracts) and joliet-expect.txt
(isoinfo's listing of the Joliet root), which the board's program compares
with what it reads.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

BS = 2048


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def xorriso(out, *args):
    if os.path.exists(out):
        os.unlink(out)
    run('xorriso', '-outdev', out, *args, '-commit')


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    os.chmod(path, mode)


def text_lines(n):
    return ''.join('line %06d of compressible text\n' % i for i in range(n)).encode()


def pattern(n, seed):
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7fffffff
        out += struct.pack('<I', x)
    return bytes(out[:n])


# A minimal reader of the images it made: records by path.
def records(img, svd=False):
    d = open(img, 'rb').read()
    vd = 16
    while True:
        t = d[vd * BS]
        if t == 255:
            raise SystemExit('no descriptor')
        if (t == 2) == svd and t in (1, 2):
            break
        vd += 1
    root = d[vd * BS + 156: vd * BS + 190]
    out = {}

    def walk(extent, size, path):
        pos = 0
        while pos < size:
            off = extent * BS + pos
            ln = d[off]
            if ln == 0:
                pos = (pos // BS + 1) * BS
                continue
            nl = d[off + 32]
            name = d[off + 33: off + 33 + nl]
            ext, sz = struct.unpack_from('<I', d, off + 2)[0], struct.unpack_from('<I', d, off + 10)[0]
            flags = d[off + 25]
            if name not in (b'\0', b'\1'):
                key = name.decode('utf-16-be' if svd else 'latin-1')
                p = path + '/' + key
                out.setdefault(p, []).append(off)
                if flags & 2:
                    walk(ext, sz, p)
            pos += ln

    ext, sz = struct.unpack_from('<I', root, 2)[0], struct.unpack_from('<I', root, 10)[0]
    walk(ext, sz, '')
    return out


def patch(src, dst, edits):
    d = bytearray(open(src, 'rb').read())
    for off, data in edits:
        d[off:off + len(data)] = data
    open(dst, 'wb').write(d)


def su_entries(d, rec):
    """(offset, signature) of the System Use entries of the record at rec."""
    ln, nl = d[rec], d[rec + 32]
    p = rec + 33 + nl + (0 if nl & 1 else 1)
    out = []
    while p + 4 <= rec + ln and d[p + 2] >= 4:
        out.append((p, bytes(d[p:p + 2])))
        p += d[p + 2]
    return out


def make_rr_tree(src):
    write(src + '/README.TXT', b'readme\n', 0o640)
    write(src + '/Long Name With Spaces.txt', b'spaced\n')
    write(src + '/sub/inner.txt', b'inside\n')
    write(src + '/a/b/c/d/e/f/g/h/i/deep.txt', b'deep\n')
    write(src + '/big.bin', pattern(300000, 7))
    write(src + '/' + 'n' * 254, b'long\n')
    os.symlink('sub/inner.txt', src + '/link')
    os.symlink('/etc/passwd', src + '/abslink')
    os.symlink('../' + 'x' * 100 + '/./' + 'y' * 100 + '/z', src + '/sub/twopart')
    os.mknod(src + '/null', 0o20644, os.makedev(1, 3))
    os.mknod(src + '/sda1', 0o60640, os.makedev(8, 1))
    os.chown(src + '/README.TXT', 1000, 100)
    for p in ('/README.TXT',):
        os.utime(src + p, (1583000000, 1582979696))


def lsdl_expect(img):
    out = subprocess.run(['xorriso', '-indev', img, '-find', '/', '-exec', 'lsdl'],
                         check=True, capture_output=True, text=True).stdout
    lines = []
    for line in out.splitlines():
        m = re.match(r"(\S{10})\s+(\d+)\s+(\d+)\s+(\d+)\s+(\S+)\s+\w{3}\s+\d+\s+\S+\s+'(.*?)'(?: -> '(.*)')?$", line)
        if not m:
            continue
        mode_s, _, uid, gid, size, path, target = m.groups()
        if path == '/':
            continue
        kind = {'-': 0o100000, 'd': 0o40000, 'l': 0o120000, 'c': 0o20000, 'b': 0o60000}[mode_s[0]]
        bits = 0
        for i, ch in enumerate(mode_s[1:]):
            if ch != '-':
                bits |= 1 << (8 - i)
        if mode_s[0] in 'cb':
            ma, mi = size.split(',')
            size = '%s:%s' % (ma, mi)
        lines.append('%o %s %s %s %s %s' % (kind | bits, uid, gid, size, path, target or '-'))
    return '\n'.join(lines) + '\n'


def extract_sums(img, tmp):
    shutil.rmtree(tmp, ignore_errors=True)
    run('xorriso', '-osirrox', 'on', '-indev', img, '-extract', '/', tmp)
    lines = []
    for root, dirs, files in os.walk(tmp):
        for f in sorted(files):
            p = os.path.join(root, f)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            lines.append('%08x %s' % (zlib.crc32(open(p, 'rb').read()), p[len(tmp):]))
    os.chmod(tmp, 0o755)
    for root, dirs, files in os.walk(tmp):
        for x in dirs:
            os.chmod(os.path.join(root, x), 0o755)
    shutil.rmtree(tmp)
    return '\n'.join(sorted(lines)) + '\n'


def isoinfo_joliet_names(img):
    """genisoimage's isoinfo listing of the Joliet root in ISO 8859-1: size
    and name a line, with the ";1" version and trailing dots dropped as a
    Joliet name is shown."""
    out = subprocess.run(['isoinfo', '-l', '-J', '-j', 'iso8859-1', '-i', img], check=True,
                         capture_output=True).stdout
    lines = []
    for line in out.split(b'\n'):
        m = re.match(rb'-\S{9}\s+\d+\s+\d+\s+\d+\s+(\d+) .*\]  (.*?) ?$', line)
        if not m:
            continue
        name = m.group(2)
        if name.endswith(b';1'):
            name = name[:-2]
        while len(name) >= 2 and name.endswith(b'.'):
            name = name[:-1]
        lines.append(m.group(1) + b' ' + name)
    return b'\n'.join(sorted(lines)) + b'\n'


def many_names():
    """The names of names.iso's directory /d, in the order iso_read_test's
    table gives them."""
    names = []
    for i in range(41):
        names += ['entry%03d' % i, 'Entry%03d' % i, 'entry%03dx' % i]
    return names + ['e', 'E']


def bench(out):
    """A 16 MiB plain file (page p holds the byte p), a 16 MiB text file
    compressed in 32 KiB blocks and a directory of 1000 names."""
    src = os.path.join(out, 'bench-src')
    shutil.rmtree(src, ignore_errors=True)
    write(src + '/plain.bin', b''.join(bytes([p & 255]) * 4096 for p in range(4096)))
    write(src + '/z/log.txt', b''.join(b'entry %08d of the board log\n' % i for i in range(524288)))
    for i in range(1000):
        write(src + '/names/n%04d' % i, b'')
    xorriso(os.path.join(out, 'bench.iso'), '-map', src, '/', '-zisofs', 'block_size=32k',
            '-set_filter_r', '--zisofs', '/z', '--')
    shutil.rmtree(src)


def fuzz(out, count=60, seed=9660):
    """count copies of the Rock Ridge, Joliet and zisofs images with bytes of
    their descriptors, directory blocks and continuation areas changed at
    random: fuzz/N.iso."""
    import random
    rnd = random.Random(seed)
    os.makedirs(os.path.join(out, 'fuzz'), exist_ok=True)
    sources = []
    for name in ('rrj.iso', 'zf32.iso', 'joliet.iso', 'plain.iso'):
        d = open(os.path.join(out, name), 'rb').read()
        blocks = {16, 17}
        for svd in (False, True):
            try:
                recs = records(os.path.join(out, name), svd)
            except SystemExit:
                continue
            for offs in recs.values():
                for r in offs:
                    blocks.add(r // BS)
                    for at, sig in su_entries(d, r):
                        if sig == b'CE':
                            blocks.add(struct.unpack_from('<I', d, at + 4)[0])
        sources.append((d, sorted(b for b in blocks if b * BS < len(d))))
    for i in range(count):
        d, blocks = sources[i % len(sources)]
        img = bytearray(d)
        for _ in range(rnd.choice((1, 4, 16))):
            at = rnd.choice(blocks) * BS + rnd.randrange(BS)
            img[at] = rnd.randrange(256)
        open(os.path.join(out, 'fuzz', '%d.iso' % i), 'wb').write(img)


def make(out):
    os.makedirs(out, exist_ok=True)
    work = os.path.join(out, 'src')
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    img = lambda n: os.path.join(out, n)

    # Rock Ridge and Joliet, with a relocated deep directory.
    rr = work + '/rr'
    make_rr_tree(rr)
    xorriso(img('rrj.iso'), '-joliet', 'on', '-compliance', 'deep_paths_off',
            '-rr_reloc_dir', 'rr_moved', '-map', rr, '/')
    open(img('rr-expect.txt'), 'w').write(lsdl_expect(img('rrj.iso')))
    open(img('rr-sums.txt'), 'w').write(extract_sums(img('rrj.iso'), work + '/x'))
    # README.TXT's record marked hidden, its Rock Ridge name read in place.
    recs = records(img('rrj.iso'))
    patch(img('rrj.iso'), img('rr-hidden.iso'), [(recs['/README.TXT;1'][0] + 25, b'\x01')])

    # Plain ISO 9660 names, and a copy without its last records for the
    # multi-extent file.
    plain = work + '/plain'
    write(plain + '/README.TXT', b'plain readme\n')
    write(plain + '/sub/inner.txt', b'inside\n')
    write(plain + '/mx_a', pattern(4096, 1))
    write(plain + '/mx_b', pattern(4096, 2))
    write(plain + '/mx_c', pattern(1000, 3))
    write(plain + '/gp_a', pattern(4096, 4))
    write(plain + '/gp_b', pattern(4096, 5))
    write(plain + '/assoc.txt', b'associated\n')
    run('genisoimage', '-quiet', '-hidden', 'README.TXT', '-o', img('plain.iso'), plain)
    recs = records(img('plain.iso'))
    edits = []
    for name in ('/MX_A.;1', '/MX_B.;1'):
        edits.append((recs[name][0] + 25, b'\x80'))
    for name in ('/MX_B.;1', '/MX_C.;1'):
        edits.append((recs[name][0] + 33, b'MX_A'))
    edits.append((recs['/ASSOC.TXT;1'][0] + 25, b'\x04'))
    # Two sections whose extents are swapped: the first section's blocks
    # are followed on the disc by another file's, not by the second's.
    d = open(img('plain.iso'), 'rb').read()
    ga, gb = recs['/GP_A.;1'][0], recs['/GP_B.;1'][0]
    edits += [(ga + 25, b'\x80'), (gb + 33, b'GP_A'), (ga + 2, d[gb + 2:gb + 10]),
              (gb + 2, d[ga + 2:ga + 10])]
    patch(img('plain.iso'), img('plain.iso'), edits)
    # The three sections read back as one file, and the two.
    open(img('mx.bin'), 'wb').write(pattern(4096, 1) + pattern(4096, 2) + pattern(1000, 3))
    open(img('gp.bin'), 'wb').write(pattern(4096, 5) + pattern(4096, 4))

    # 102 sections: the sum stops at 101 with a message.
    many = work + '/many'
    for i in range(102):
        write(many + '/f%03d' % i, bytes([i]) * BS)
    run('genisoimage', '-quiet', '-o', img('sections.iso'), many)
    recs = records(img('sections.iso'))
    edits = []
    for i in range(102):
        off = recs['/F%03d.;1' % i][0]
        if i < 101:
            edits.append((off + 25, b'\x80'))
        edits.append((off + 33, b'F000'))
    patch(img('sections.iso'), img('sections.iso'), edits)

    # Joliet only.
    jol = work + '/joliet'
    write(jol + '/Report.', b'report\n')
    write(jol + '/FILE.TXT', b'file\n')
    write(jol + '/Mixed Case Name.txt', b'mixed\n')
    write(jol + '/caf\u00e9.txt', b'accented\n')
    write(jol + '/' + 'a' * 103, b'long joliet\n')
    run('genisoimage', '-quiet', '-J', '-joliet-long', '-o', img('joliet.iso'), jol)
    open(img('joliet-expect.txt'), 'wb').write(isoinfo_joliet_names(img('joliet.iso')))
    # The 103-character name made of CJK characters: 309 bytes in UTF-8.
    recs = records(img('joliet.iso'), svd=True)
    off = recs['/' + 'a' * 103][0]
    patch(img('joliet.iso'), img('joliet-cjk.iso'), [(off + 33, '\u4e2d'.encode('utf-16-be') * 103)])

    # A Rock Ridge directory over 7 blocks: 125 names that differ in one
    # byte, in case or in length, each file holding its own name.
    many = work + '/many'
    for n in many_names():
        write(many + '/d/' + n, (n + '\n').encode())
    xorriso(img('names.iso'), '-map', many, '/')

    # Compressed files, one image per block size.
    zsrc = work + '/z'
    write(zsrc + '/z/big.txt', text_lines(6000))
    write(zsrc + '/z/small.txt', text_lines(6000)[:10000])
    write(zsrc + '/z/zero.bin', bytes(70000))
    write(zsrc + '/plain.txt', b'not compressed\n')
    for k in (32, 64, 128):
        xorriso(img('zf%d.iso' % k), '-zisofs', 'block_size=%dk' % k,
                '-map', zsrc, '/', '-set_filter_r', '--zisofs', '/z', '--')
    open(img('zbig.txt'), 'wb').write(text_lines(6000))

    # Two sessions: the second adds a file and changes one.
    ms = work + '/ms'
    write(ms + '/one.txt', b'session one\n')
    write(ms + '/both.txt', b'first\n')
    if os.path.exists(img('multi.iso')):
        os.unlink(img('multi.iso'))
    run('xorriso', '-dev', img('multi.iso'), '-map', ms, '/', '-commit')
    write(ms + '/two.txt', b'session two\n')
    write(ms + '/both.txt', b'second\n')
    run('xorriso', '-dev', img('multi.iso'), '-map', ms, '/', '-commit')
    toc = subprocess.run(['xorriso', '-indev', img('multi.iso'), '-toc'], capture_output=True,
                         text=True).stdout + subprocess.run(
        ['xorriso', '-indev', img('multi.iso'), '-toc'], capture_output=True, text=True).stderr
    starts = [int(m.group(1)) for m in re.finditer(r'ISO session\s*:\s*\d+\s*,\s*(\d+)', toc)]
    open(img('multi-sessions.txt'), 'w').write(' '.join(map(str, starts)) + '\n')

    bad(out, img)
    shutil.rmtree(work)


def bad(out, img):
    d = open(img('rrj.iso'), 'rb').read()
    recs = records(img('rrj.iso'))
    lines = []

    def bad_image(name, edits, what, src='rrj.iso'):
        patch(img(src), img(name), edits)
        lines.append('%s %s' % (name, what))

    # A record shorter than 33 + its name.
    off = recs['/SUB'][0]
    bad_image('bad-short.iso', [(off + 32, bytes([d[off] - 32]))], 'short-record')
    # The zone size 4096.
    bad_image('bad-zone.iso', [(16 * BS + 128, struct.pack('<H', 4096))], 'zone')
    # A root whose "." record is no directory (no Rock Ridge to say it is).
    p = open(img('plain.iso'), 'rb').read()
    root = struct.unpack_from('<I', p, 16 * BS + 158)[0] * BS
    bad_image('bad-root.iso', [(root + 25, b'\x00')], 'root', 'plain.iso')
    # Continuations: beyond the block, and a chain back to itself. The long
    # name's record carries one.
    lname = recs['/' + 'N' * 8 + '.;1'][0] if ('/' + 'N' * 8 + '.;1') in recs else None
    ce = None
    for p, recoffs in recs.items():
        for r in recoffs:
            for at, sig in su_entries(d, r):
                if sig == b'CE':
                    ce = (r, at)
                    break
            if ce:
                break
        if ce:
            break
    if ce:
        r, at = ce
        blk, coff, clen = (struct.unpack_from('<I', d, at + k)[0] for k in (4, 12, 20))
        bad_image('bad-ce-far.iso', [(at + 12, struct.pack('<I', 2040))], 'ce-far')
        # The area holds only a CE entry naming the area itself.
        loop = b'CE\x1c\x01' + struct.pack('<II', blk, 0) + struct.pack('<II', coff, 0) + \
            struct.pack('<II', 28, 0) + b'\0' * 4
        bad_image('bad-ce-loop.iso', [(blk * BS + coff, loop), (at + 20, struct.pack('<I', 28))],
                  'ce-loop')
    del lname
    # ZF block sizes 2^11 and 2^18, another algorithm, a table that ends
    # before it starts.
    z = open(img('zf32.iso'), 'rb').read()
    zrecs = records(img('zf32.iso'))
    zoff = zrecs['/Z/BIG.TXT;1'][0]
    zf = [at for at, sig in su_entries(z, zoff) if sig == b'ZF'][0]
    bad_image('bad-zf11.iso', [(zf + 7, b'\x0b')], 'zf11', 'zf32.iso')
    bad_image('bad-zf18.iso', [(zf + 7, b'\x12')], 'zf18', 'zf32.iso')
    bad_image('bad-zf-alg.iso', [(zf + 4, b'PZ')], 'zf-alg', 'zf32.iso')
    ext = struct.unpack_from('<I', z, zoff + 2)[0] * BS
    hdr = z[zf + 6] * 4
    first = struct.unpack_from('<I', z, ext + hdr)[0]
    bad_image('bad-zf-table.iso', [(ext + hdr + 4, struct.pack('<I', first - 1))], 'zf-table',
              'zf32.iso')
    open(img('bad-images.txt'), 'w').write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    modes = {'make': make, 'bench': bench, 'fuzz': fuzz}
    if len(sys.argv) != 3 or sys.argv[1] not in modes:
        raise SystemExit(__doc__)
    modes[sys.argv[1]](sys.argv[2])
