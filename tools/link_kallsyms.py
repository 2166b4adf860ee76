#!/usr/bin/env python3
"""Links a kernel image with its own symbol table embedded.

The table describes the image it sits in, so the image is linked more than
once: first with an empty table, then with the table of the previous link,
until a link's table equals the one it was linked with (the addresses did
not move). Usage:

  link_kallsyms.py --ld LD --as "CC FLAGS" [--nm NM] [--cxxfilt CXXFILT] \\
      -- LINKER-ARGUMENTS... -o IMAGE ...
"""
import argparse
import os
import shlex
import subprocess
import sys

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'kallsyms.py')
MAX_LINKS = 5


def run(cmd):
    r = subprocess.run(cmd)
    if r.returncode:
        sys.exit(r.returncode)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--ld', required=True)
    ap.add_argument('--as', dest='asm', required=True, help='assembler command line')
    ap.add_argument('--nm', default='llvm-nm')
    ap.add_argument('--cxxfilt', default='llvm-cxxfilt')
    ap.add_argument('link', nargs=argparse.REMAINDER)
    args = ap.parse_args()
    link = args.link[1:] if args.link[:1] == ['--'] else args.link
    if '-o' not in link:
        ap.error('the linker arguments name no output')
    k = link.index('-o')
    image = link[k + 1]
    rest = link[:k] + link[k + 2:]

    def table(n, source):
        base = '%s.kallsyms%d' % (image, n)
        cmd = [sys.executable, TOOL, '--nm', args.nm, '--cxxfilt', args.cxxfilt,
               '-o', base + '.S']
        run(cmd + (['--empty'] if source is None else [source]))
        run(shlex.split(args.asm) + ['-c', base + '.S', '-o', base + '.o'])
        with open(base + '.S') as f:
            return base, f.read()

    tmp = image + '.tmp'
    base, text = table(0, None)
    for n in range(1, MAX_LINKS + 1):
        run([args.ld] + rest + [base + '.o', '-o', tmp])
        base, new = table(n, tmp)
        if new == text and n > 1:
            os.replace(tmp, image)
            return
        text = new
    sys.exit('link_kallsyms: %s: the symbol addresses still move after %d links'
             % (image, MAX_LINKS))


if __name__ == '__main__':
    main()
