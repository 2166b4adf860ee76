#!/usr/bin/env python3
"""Fills the board's device-tree template for one run: boot options, memory
size, where the boot monitor placed the board-information record and, when
there is one, the initial RAM image and the flash."""
import argparse
import os

p = argparse.ArgumentParser()
p.add_argument("--template", required=True)
p.add_argument("--bootargs", default="")
p.add_argument("--memory", default="0x10000000", help="RAM size in bytes")
p.add_argument("--bdinfo-addr", default="0x03f00000")
p.add_argument("--initrd", default="", help="START:END physical bounds")
p.add_argument("--initrd-image", help="IMAGE@START: bounds of this file placed at START")
p.add_argument("--memreserve", action="append", default=[], help="ADDR:SIZE")
p.add_argument("--region-disk", action="append", default=[], metavar="LABEL@ADDR:SIZE",
               help="a test region disk: RAM reserved and named for the test image's test disk")
p.add_argument("--board-por", default="0x10",
               help="the board logic model's configuration pins: type | subtype")
p.add_argument("--flash", action="store_true",
               help="the NOR flash QEMU places at 0xf_0000_0000 with a pflash drive")
p.add_argument("-o", "--output", required=True)
a = p.parse_args()

if '"' in a.bootargs or "\\" in a.bootargs:
    raise SystemExit("mkdts: boot options may not hold quotes or backslashes")
initrd = ""
if a.initrd_image:
    image, _, start = a.initrd_image.rpartition("@")
    a.initrd = "%s:0x%08x" % (start, int(start, 0) + os.path.getsize(image))
if a.initrd:
    start, end = a.initrd.split(":")
    initrd = ("\t\txumel,initrd-start = <%s>;\n\t\txumel,initrd-end = <%s>;"
              % (start, end))
flash = ""
if a.flash:
    flash = ("\tflash@f00000000 {\n\t\tcompatible = \"cfi-flash\";\n"
             "\t\treg = <0xf 0x0 0x1000000>;\n\t\tbank-width = <2>;\n\t};\n")
extra = "".join("/memreserve/ %s %s;\n" % tuple(r.split(":")) for r in a.memreserve)
regions = ""
for r in a.region_disk:
    label, _, span = r.partition("@")
    addr, size = (int(v, 0) for v in span.split(":"))
    extra += "/memreserve/ 0x%x 0x%x;\n" % (addr, size)
    regions += ("\n/ {\n\tregion-disk@%x {\n\t\tcompatible = \"xumel,test-region-disk\";\n"
                "\t\treg = <0x%x 0x%x 0x%x>;\n\t\tlabel = \"%s\";\n\t};\n};\n"
                % (addr, addr >> 32, addr & 0xffffffff, size, label))
text = open(a.template).read()
for key, val in {"BOOTARGS": a.bootargs, "MEMORY_SIZE": a.memory,
                 "BDINFO_ADDR": a.bdinfo_addr, "INITRD": initrd,
                 "EXTRA_MEMRESERVE": extra, "BOARD_POR": a.board_por,
                 "FLASH": flash}.items():
    text = text.replace("@%s@" % key, val)
open(a.output, "w").write(text + regions)
