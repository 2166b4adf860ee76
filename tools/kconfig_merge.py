#!/usr/bin/env python3
"""Sets the options of a fragment (NAME=VALUE lines, NAME=n for off) in a
Kconfig-style .config made by allnoconfig; an oldconfig run afterwards
settles what the options select.

  kconfig_merge.py CONFIG FRAGMENT
"""
import re
import sys

config, fragment = sys.argv[1], sys.argv[2]
want = {}
for line in open(fragment):
    line = line.strip()
    if line and not line.startswith("#"):
        name, _, value = line.partition("=")
        want[name] = value

out = []
for line in open(config):
    m = re.match(r"^(?:# )?(CONFIG_\w+)(?:=| is not set)", line)
    if m and m.group(1) in want:
        value = want.pop(m.group(1))
        line = ("# %s is not set\n" % m.group(1)) if value == "n" else "%s=%s\n" % (m.group(1), value)
    out.append(line)
# Options that appear only once others are on.
for name, value in want.items():
    out.append(("# %s is not set\n" % name) if value == "n" else "%s=%s\n" % (name, value))
open(config, "w").writelines(out)
