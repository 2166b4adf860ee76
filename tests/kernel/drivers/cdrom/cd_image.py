#!/usr/bin/env python3
"""The model drive's disc: an ISO 9660 image that xorriso makes from a few
files with patterned contents."""
import os
import shutil
import subprocess
import sys
import tempfile


def main(out):
    tree = tempfile.mkdtemp()
    try:
        with open(os.path.join(tree, "pattern.bin"), "wb") as f:
            f.write(bytes((i * 7 + (i >> 11)) & 0xFF for i in range(300 * 1024)))
        with open(os.path.join(tree, "README.TXT"), "w") as f:
            f.write("A disc for the model drive.\n")
        if os.path.exists(out):
            os.unlink(out)
        subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-V", "XUMELCD", "-J", "-R",
                        "-o", out, tree], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    finally:
        shutil.rmtree(tree)


if __name__ == "__main__":
    main(sys.argv[1])
