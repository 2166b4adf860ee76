#!/usr/bin/env python3
"""Builds the kernel's own symbol table from a linked image.

Reads the image's symbols with llvm-nm, names C++ symbols as they are
written in the source (demangled, without the parameter list), and writes
an assembly file with the table the symbol lookup reads:

  kallsyms_num_syms      number of symbols N
  kallsyms_addresses     N addresses, ascending (aliases share one)
  kallsyms_names         N entries in address order: a length byte, then that
                         many token numbers; the first expanded character is
                         the symbol's type letter, the rest its name
  kallsyms_markers       offset in kallsyms_names of entry 16 * i
  kallsyms_token_table   256 NUL-terminated token texts
  kallsyms_token_index   offset of each token text in kallsyms_token_table
  kallsyms_name_mask     number of name buckets B (a power of two) minus 1
  kallsyms_name_buckets  B + 1 positions in kallsyms_name_chain: bucket b
                         holds the entries from position b to position b + 1
  kallsyms_name_chain    the symbol numbers of every bucket, ascending, each
                         with the top byte of its name's hash in bits 24-31;
                         a name goes to the bucket of its FNV-1a hash & mask

The tokens are found by pair merging: every byte value that no name uses
stands for the most frequent pair of tokens still left, until no byte value
is free or no pair repeats. With --empty the same symbols are written for a
table of no entries (the first link of the image).
"""
import argparse
import re
import subprocess
import sys

NAME_MAX = 127      # longest name the lookup's buffers take
MARKER_STEP = 16
CHAIN_INDEX_MASK = 0x00ffffff  # the symbol number in a chain word


def read_symbols(image, nm, cxxfilt):
    out = subprocess.run([nm, '--defined-only', '-n', image], check=True,
                         capture_output=True, text=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) != 3:
            continue
        addr, kind, name = parts
        syms.append((int(addr, 16), kind, name))
    bounds = {name: addr for addr, _, name in syms if name in ('_stext', '_end')}
    if len(bounds) != 2:
        sys.exit('kallsyms: %s has no _stext or _end' % image)
    # Absolute, debugging and undefined symbols are not part of the image.
    syms = [s for s in syms if s[1] not in 'aANnUu?-'
            and bounds['_stext'] <= s[0] <= bounds['_end']]
    mangled = sorted({s[2] for s in syms if s[2].startswith('_Z')})
    plain = {}
    if mangled:
        out = subprocess.run([cxxfilt], input='\n'.join(mangled) + '\n', check=True,
                             capture_output=True, text=True).stdout.split('\n')
        plain = {m: source_name(m, d) for m, d in zip(mangled, out)}
    return [(addr, kind, plain.get(name, name)[:NAME_MAX]) for addr, kind, name in syms]


def strip_groups(text, open_ch, close_ch):
    """Removes every bracketed group of one kind, nested ones included."""
    out, depth = [], 0
    for ch in text:
        if ch == open_ch:
            depth += 1
        elif ch == close_ch and depth:
            depth -= 1
        elif not depth:
            out.append(ch)
    return ''.join(out)


def source_name(mangled, demangled):
    """The name a developer wrote: "ns::f" for "void ns::f<int>(int) const".
    Anything that does not reduce to a plain qualified name (vtables, guard
    variables, function-pointer returns) keeps its link name."""
    text = demangled.strip()
    if not text or text == mangled:
        return mangled
    is_function = '(' in text
    text = text.replace('(anonymous namespace)::', '')
    text = strip_groups(text, '<', '>')
    text = strip_groups(text, '(', ')')
    text = re.sub(r'\s+const$', '', text).strip()
    if is_function and ' ' in text:
        text = text.rsplit(' ', 1)[1]     # drop the return type
    if re.fullmatch(r'[A-Za-z0-9_$.~:]+', text) and not text.startswith(':'):
        return text
    return mangled


def tokenize(entries):
    """Pair merging over the entries (lists of byte values). Returns the
    token texts by number and the entries rewritten as token numbers."""
    seqs = [list(e) for e in entries]
    used = {b for s in seqs for b in s}
    tokens = {b: bytes([b]) for b in used}
    free = [b for b in range(256) if b not in used]
    counts, where = {}, {}

    def count(i, delta):
        s = seqs[i]
        for p in zip(s, s[1:]):
            counts[p] = counts.get(p, 0) + delta
            if delta > 0:
                where.setdefault(p, set()).add(i)

    for i in range(len(seqs)):
        count(i, 1)
    while free and counts:
        # Ties go to the smallest pair so the result depends only on the names.
        best = max(counts.items(), key=lambda kv: (kv[1], -kv[0][0], -kv[0][1]))
        pair, n = best
        if n < 2:
            break
        code = free.pop(0)
        tokens[code] = tokens[pair[0]] + tokens[pair[1]]
        for i in sorted(where.pop(pair, ())):
            s = seqs[i]
            count(i, -1)
            out, k = [], 0
            while k < len(s):
                if k + 1 < len(s) and (s[k], s[k + 1]) == pair:
                    out.append(code)
                    k += 2
                else:
                    out.append(s[k])
                    k += 1
            seqs[i] = out
            count(i, 1)
        for p in [p for p, c in counts.items() if c == 0]:
            del counts[p]
            where.pop(p, None)
    return tokens, seqs


def name_hash(name):
    """32-bit FNV-1a over the name's bytes and its NUL (the lookup's hash)."""
    h = 2166136261
    for b in bytes(name) + b"\0":
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def name_buckets(names):
    """The bucket starts and the chain: at least two names a bucket."""
    nbuckets = 1
    while nbuckets * 2 < len(names):
        nbuckets *= 2
    chains = [[] for _ in range(nbuckets)]
    if len(names) > CHAIN_INDEX_MASK:
        sys.exit('kallsyms: %d symbols, more than a chain word numbers' % len(names))
    for i, name in enumerate(names):
        h = name_hash(name)
        chains[h & (nbuckets - 1)].append((h & ~CHAIN_INDEX_MASK) | i)
    starts, chain = [], []
    for c in chains:
        starts.append(len(chain))
        chain.extend(c)
    starts.append(len(chain))
    return nbuckets - 1, starts, chain


def emit_bytes(out, data):
    for k in range(0, len(data), 16):
        out.append('\t.byte ' + ','.join('%d' % b for b in data[k:k + 16]))


def write_table(path, syms):
    # Aliases: a global name comes before a local one, then by name.
    syms = sorted(syms, key=lambda s: (s[0], not s[1].isupper(), s[2]))
    entries = [(kind + name).encode() for _, kind, name in syms]
    tokens, seqs = tokenize(entries)

    names, markers = bytearray(), []
    for i, s in enumerate(seqs):
        if i % MARKER_STEP == 0:
            markers.append(len(names))
        # The lookup expands without bounds: the type letter and NAME_MAX.
        if len(s) > 255 or len(entries[i]) > 1 + NAME_MAX:
            sys.exit('kallsyms: entry %r too long' % entries[i])
        names.append(len(s))
        names.extend(s)
    if not markers:
        markers.append(0)

    table, index = bytearray(), []
    for code in range(256):
        index.append(len(table))
        table.extend(tokens.get(code, b''))
        table.append(0)

    out = ['/* Generated by tools/kallsyms.py: the kernel symbol table. */',
           '\t.section .rodata.kallsyms, "a"', '\t.balign 4']

    def label(name):
        out.extend(['\t.globl %s' % name, '\t.type %s, @object' % name, '%s:' % name])

    label('kallsyms_num_syms')
    out.append('\t.long %d' % len(syms))
    label('kallsyms_addresses')
    for k in range(0, len(syms), 8):
        out.append('\t.long ' + ','.join('0x%08x' % s[0] for s in syms[k:k + 8]))
    label('kallsyms_markers')
    for k in range(0, len(markers), 8):
        out.append('\t.long ' + ','.join('%d' % m for m in markers[k:k + 8]))
    label('kallsyms_token_index')
    for k in range(0, 256, 16):
        out.append('\t.short ' + ','.join('%d' % m for m in index[k:k + 16]))
    label('kallsyms_names')
    emit_bytes(out, names)
    label('kallsyms_token_table')
    emit_bytes(out, table)
    mask, starts, chain = name_buckets([name.encode() for _, _, name in syms])
    out.append('\t.balign 4')
    label('kallsyms_name_mask')
    out.append('\t.long %d' % mask)
    label('kallsyms_name_buckets')
    for k in range(0, len(starts), 8):
        out.append('\t.long ' + ','.join('%d' % v for v in starts[k:k + 8]))
    label('kallsyms_name_chain')
    for k in range(0, len(chain), 8):
        out.append('\t.long ' + ','.join('%d' % v for v in chain[k:k + 8]))
    with open(path, 'w') as f:
        f.write('\n'.join(out) + '\n')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('image', nargs='?')
    ap.add_argument('-o', '--output', required=True)
    ap.add_argument('--empty', action='store_true', help='a table of no symbols')
    ap.add_argument('--nm', default='llvm-nm')
    ap.add_argument('--cxxfilt', default='llvm-cxxfilt')
    args = ap.parse_args()
    if args.empty:
        syms = []
    elif args.image:
        syms = read_symbols(args.image, args.nm, args.cxxfilt)
    else:
        ap.error('an image or --empty is needed')
    write_table(args.output, syms)


if __name__ == '__main__':
    main()
