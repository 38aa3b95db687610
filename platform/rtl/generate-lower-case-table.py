#!/usr/bin/env python3
"""Writes LowerCaseTable.inc: the simple lower-case mapping of the Basic Multilingual Plane, from
the Unicode character data that this Python carries, as runs {first, count, delta, stride}.

Rerun it from the repository's top folder with a Python whose Unicode data is the version wanted:
    python3 platform/rtl/generate-lower-case-table.py > platform/rtl/LowerCaseTable.inc
"""
import sys
import unicodedata


def simple_lower(cp):
    full = chr(cp).lower()
    # The full mapping of U+0130 is "i" with a combining dot; its simple mapping is the "i" alone,
    # and no other character of the plane lower-cases to more than one.
    return ord(full[0])


def runs():
    out = []
    for cp in range(0x10000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        delta = simple_lower(cp) - cp
        if delta == 0:
            continue
        if out:
            first, count, d, stride = out[-1]
            last = first + (count - 1) * stride
            if d == delta and count == 1 and cp - first in (1, 2):
                out[-1] = [first, 2, d, cp - first]
                continue
            if d == delta and count > 1 and cp == last + stride:
                out[-1][1] += 1
                continue
        out.append([cp, 1, delta, 1])
    return out


def main():
    w = sys.stdout.write
    w("// Generated from the Unicode character data (version %s): the simple lower-case mapping of\n" % unicodedata.unidata_version)
    w("// the Basic Multilingual Plane as runs {first, count, delta, stride}. Do not edit by hand:\n")
    w("// platform/rtl/generate-lower-case-table.py writes it.\n")
    for first, count, delta, stride in runs():
        w("{0x%04X, %d, %d, %d},\n" % (first, count, delta, stride))


if __name__ == "__main__":
    main()
