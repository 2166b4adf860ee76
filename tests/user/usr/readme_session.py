#!/usr/bin/env python3
"""Types the README's sample session at the product image's shell and
compares what comes back by its shape.

The sample is the README's first ```console block: lines "/ # COMMAND" are
typed, the lines after each are its output, "..." stands for any number of
lines, and the output of "poweroff" closes the block. An output line
matches when it differs from the README's only in its numbers and in the
width of its blanks: "  618 root       356 R    -/bin/sh" stands for every
line of that shape, so process ids, sizes and times may change and nothing
else may.

Usage: readme_session.py README TABLE -- RUNNER [RUNNER-ARGS...]
writes the session table TABLE for the runner (tests/tools/run_board.py)
and runs it with --session TABLE and the poweroff lines as one ordered
--expect pattern.
"""
import os
import re
import sys

PROMPT = "/ # "


def sample_block(readme):
    """The lines of the first ```console block."""
    lines = open(readme).read().split("\n")
    for i, line in enumerate(lines):
        if line.strip() == "```console":
            for j in range(i + 1, len(lines)):
                if lines[j].strip() == "```":
                    return lines[i + 1:j]
            break
    sys.exit("%s: no ```console block (the sample session) found" % readme)


def shape(line):
    """A regular expression for lines like LINE: digits runs any number,
    blank runs any width (none at the start)."""
    out = []
    for tok in re.findall(r"[0-9]+|[ \t]+|[^0-9 \t]+", line):
        if tok[0].isdigit():
            out.append("[0-9]+")
        elif tok[0] in " \t":
            out.append(r"[ \t]*" if not out else r"[ \t]+")
        else:
            out.append(re.escape(tok))
    return "".join(out)


def convert(block):
    """Session cases (name, command, output lines) and the lines after
    poweroff."""
    cases, closing, command, want = [], None, None, []
    for line in block:
        if line.startswith(PROMPT) or line == PROMPT.rstrip():
            if command:
                cases.append((command, want))
            command, want = line[len(PROMPT):].strip(), []
            if command == "poweroff":
                closing = []
            elif not command:
                sys.exit("README sample: an empty command line")
        elif closing is not None:
            closing.append(line)
        elif command is None:
            sys.exit("README sample: output before the first command: %r" % line)
        else:
            want.append(line)
    if closing is None:
        sys.exit("README sample: the session does not end with poweroff")
    return cases, closing


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.exit(__doc__)
    readme, table, runner = sys.argv[1], sys.argv[2], sys.argv[4:]
    cases, closing = convert(sample_block(readme))
    with open(table, "w") as f:
        f.write("# Made from %s by readme_session.py.\n" % readme)
        for n, (command, want) in enumerate(cases, 1):
            name = re.sub(r"[^A-Za-z0-9]+", "_", command).strip("_")
            f.write("\n== %d_%s\n$ %s\n" % (n, name, command))
            for w in want:
                f.write("...\n" if w == "..." else "~ ^%s$\n" % shape(w))
    # The way down prints from init and the kernel, past the end of the
    # session; a line may follow a prompt its carriage return wrote over.
    closing = [c for c in closing if c.strip()]
    if "..." in closing:
        sys.exit("README sample: every line after poweroff is shown")
    pattern = r"\n(?:[^\n]*\r)?".join(shape(c) for c in closing)
    args = runner + ["--session", table]
    if closing:
        args += ["--expect", r"(?:^|\r)" + pattern + "$"]
    os.execvp(args[0], args)


if __name__ == "__main__":
    main()
