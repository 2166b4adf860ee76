#!/usr/bin/env python3
"""Fills the board's device-tree template for one run: boot options, memory
size, where the boot monitor placed the board-information record and, when
there is one, the initial RAM image, the flash and the Ethernet port."""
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
p.add_argument("--region-disk", action="append", default=[], metavar="LABEL@ADDR:SIZE[:cut=N]",
               help="a test region disk: RAM reserved and named for the test image's test disk "
                    "(cut=N: it loses power after its N-th write)")
p.add_argument("--board-por", default="0x10",
               help="the board logic model's configuration pins: type | subtype")
p.add_argument("--flash", action="store_true",
               help="the NOR flash QEMU places at 0xf_0000_0000 with a pflash drive")
p.add_argument("--etsec", choices=["phy", "pinned", "fixed", "no-tbi", "nine-rx", "no-device"],
               help="the eTSEC QEMU places on the platform bus with -device eTSEC: its PHY at "
                    "reg 3 of the management bus (phy), at reg 1 (pinned: board type 16 pins it), "
                    "a fixed link only, no tbi-phy child, nine receive queues, or a node with no "
                    "device behind it")
p.add_argument("--mac", default="52:54:00:12:34:56", help="the port's address, as QEMU's mac=")
p.add_argument("--etsec-ports", type=int, default=1, choices=[1, 2],
               help="eTSEC ports, each a -device eTSEC in order: the second 0x1000 above the "
                    "first, with sources 8, 9 and 10, both with the address of --mac")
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
etsec = ""
if a.etsec:
    # With the flash the port moves up by 16 MB; sources 5, 6 and 7.
    base = 0xf01000000 if a.flash else 0xf00000000
    if a.etsec == "no-device":
        base += 0x40000
    mac = ", ".join("0x" + b for b in a.mac.split(":"))
    phy_reg = 1 if a.etsec == "pinned" else 3
    queues = "\t\tfsl,num_rx_queues = <9>;\n" if a.etsec == "nine-rx" else ""
    if a.etsec == "fixed":
        link = "\t\tfixed-link = <0 1 1000 0 0>;\n"
    else:
        link = "\t\tphy-handle = <&etsec_phy>;\n"
    tbi = ("" if a.etsec == "no-tbi" else
           "\t\ttbi0: tbi-phy@1f {\n\t\t\treg = <0x1f>;\n\t\t\tdevice_type = \"tbi-phy\";\n\t\t};\n")
    # The management block is a child of the port: its range is +0x520.
    mdio = ("" if a.etsec == "fixed" else
            "\t\tmdio@520 {\n\t\t\t#address-cells = <1>;\n\t\t\t#size-cells = <0>;\n"
            "\t\t\tcompatible = \"fsl,gianfar-mdio\";\n\t\t\treg = <0x520 0x20>;\n"
            "\t\t\tetsec_phy: ethernet-phy@%d {\n\t\t\t\treg = <%d>;\n"
            "\t\t\t\tdevice_type = \"ethernet-phy\";\n\t\t\t};\n%s\t\t};\n"
            % (phy_reg, phy_reg, tbi.replace("\n\t", "\n\t\t").replace("\t\ttbi0", "\t\t\ttbi0")))
    for port in range(a.etsec_ports):
        at = base + 0x1000 * port
        irq = 5 + 3 * port
        own = (lambda text: text.replace("etsec_phy", "etsec_phy%d" % port).replace("tbi0:", "tbi%d:" % port)
               if port else text)
        etsec += ("\tethernet@%x {\n\t\t#address-cells = <1>;\n\t\t#size-cells = <1>;\n"
                  "\t\tdevice_type = \"network\";\n\t\tmodel = \"eTSEC\";\n"
                  "\t\tcompatible = \"gianfar\";\n\t\treg = <0x%x 0x%x 0x1000>;\n"
                  "\t\tranges = <0x0 0x%x 0x%x 0x1000>;\n"
                  "\t\tinterrupts = <%d 2 %d 2 %d 2>;\n\t\tinterrupt-parent = <&mpic>;\n"
                  "\t\tlocal-mac-address = [%s];\n%s%s\t};\n"
                  % (at, at >> 32, at & 0xffffffff, at >> 32, at & 0xffffffff, irq, irq + 1, irq + 2,
                     mac.replace("0x", "").replace(",", ""), queues, own(link + mdio)))
extra = "".join("/memreserve/ %s %s;\n" % tuple(r.split(":")) for r in a.memreserve)
regions = ""
for r in a.region_disk:
    label, _, span = r.partition("@")
    fields = span.split(":")
    addr, size = (int(v, 0) for v in fields[:2])
    # ":cut=N": the disk loses power after its N-th write.
    cut = "".join("\t\tcut-after-writes = <%d>;\n" % int(f[4:], 0)
                  for f in fields[2:] if f.startswith("cut="))
    extra += "/memreserve/ 0x%x 0x%x;\n" % (addr, size)
    regions += ("\n/ {\n\tregion-disk@%x {\n\t\tcompatible = \"xumel,test-region-disk\";\n"
                "\t\treg = <0x%x 0x%x 0x%x>;\n\t\tlabel = \"%s\";\n%s\t};\n};\n"
                % (addr, addr >> 32, addr & 0xffffffff, size, label, cut))
text = open(a.template).read()
for key, val in {"BOOTARGS": a.bootargs, "MEMORY_SIZE": a.memory,
                 "BDINFO_ADDR": a.bdinfo_addr, "INITRD": initrd,
                 "EXTRA_MEMRESERVE": extra, "BOARD_POR": a.board_por,
                 "FLASH": flash + etsec}.items():
    text = text.replace("@%s@" % key, val)
open(a.output, "w").write(text + regions)
