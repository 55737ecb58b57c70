# SPDX-License-Identifier: MIT
"""The manual page's sections are those of man-pages(7), in its order, so that a reader finds each
where every other page keeps it.

Usage: python3 check_manual_sections.py MANUAL_PAGE
"""

import re
import sys

ORDER = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "DIAGNOSTICS", "ENVIRONMENT",
         "FILES", "NOTES", "CAVEATS", "BUGS", "EXAMPLES", "AUTHORS", "SEE ALSO"]


def main(path):
    with open(path, encoding="utf-8") as page:
        found = [name.strip('"') for name in re.findall(r"^\.SH (.+)$", page.read(), re.M)]
    unknown = [name for name in found if name not in ORDER]
    if unknown:
        sys.exit(f"{path}: sections that man-pages(7) does not name: {unknown}")
    if found != sorted(found, key=ORDER.index):
        sys.exit(f"{path}: sections {found}, not in the order {ORDER}")
    for required in ["NAME", "SYNOPSIS", "DESCRIPTION"]:
        if required not in found:
            sys.exit(f"{path}: no {required} section")
    print(f"{path}: {', '.join(found)}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
