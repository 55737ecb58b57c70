# SPDX-License-Identifier: MIT
"""Holds the README's table of messages to the manual page: the same messages, with the same exit
statuses.

In the README, each row of the table under "## Messages and exit statuses" gives a message (or
*(none)*) and its status. In the manual page, every message under DIAGNOSTICS ends the run with
the status whose EXIT STATUS entry speaks of DIAGNOSTICS; the other EXIT STATUS entries are the
runs without a message. A placeholder in italics there (infile) is the upper-case word of the
README (INFILE).

Usage: check_messages.py README.md man/KADLOWEN.1
"""
import collections
import re
import sys

README_SECTION = "Messages and exit statuses"
NO_MESSAGE = None


def readme_rows(path):
    text = open(path, encoding="utf-8").read()
    section = re.search(rf"^## {re.escape(README_SECTION)}\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not section:
        sys.exit(f"{path}: no section '## {README_SECTION}'")
    rows = []
    for line in section.group(1).splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not line.startswith("|") or len(cells) < 2 or cells[0] in ("Message", "") or \
                set(cells[0]) <= set("-: "):
            continue
        message = NO_MESSAGE if cells[0] == "*(none)*" else cells[0].strip("`")
        if not re.fullmatch(r"\d+", cells[-1]):
            sys.exit(f"{path}: the row of {cells[0]} ends in '{cells[-1]}', not an exit status")
        rows.append((message, int(cells[-1])))
    if not rows:
        sys.exit(f"{path}: no rows in the table under '## {README_SECTION}'")
    return rows


def roff_text(line):
    """The text of one macro line, italic words in upper case, as the README writes them."""
    macro, _, arguments = line.partition(" ")
    words = [match["quoted"].replace('""', '"') if match["quoted"] is not None else match["plain"]
             for match in re.finditer(r'"(?P<quoted>(?:[^"]|"")*)"|(?P<plain>\S+)', arguments)]
    fonts = macro[1:]
    if len(fonts) == 1:
        # .B and .I set all their words in one font, a space between each.
        words = [" ".join(words)]
    text = "".join(word.upper() if fonts[index % len(fonts)] == "I" else word
                   for index, word in enumerate(words))
    for escape, character in (("\\-", "-"), ("\\(aq", "'"), ("\\&", ""), ("\\e", "\\")):
        text = text.replace(escape, character)
    return text


def manual_rows(path):
    sections = collections.defaultdict(list)
    name = None
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith(".SH "):
            name = line[4:].strip('"')
        elif name:
            sections[name].append(line)

    def entries(section):
        """(tag line, body lines) of each .TP entry of a section."""
        lines, found = sections[section], []
        for index, line in enumerate(lines):
            if line == ".TP" and index + 1 < len(lines):
                body = []
                for following in lines[index + 2:]:
                    if following in (".TP", ".PP", ".SS") or following.startswith(".SH"):
                        break
                    body.append(following)
                found.append((lines[index + 1], body))
        return found

    statuses = [(roff_text(tag), " ".join(body)) for tag, body in entries("EXIT STATUS")]
    failure_statuses = [int(status) for status, body in statuses if "DIAGNOSTICS" in body]
    if len(failure_statuses) != 1:
        sys.exit(f"{path}: {len(failure_statuses)} EXIT STATUS entries speak of DIAGNOSTICS, not 1")
    messages = [roff_text(tag) for tag, _ in entries("DIAGNOSTICS")]
    if not messages:
        sys.exit(f"{path}: no messages under DIAGNOSTICS")
    return [(message, failure_statuses[0]) for message in messages] + \
        [(NO_MESSAGE, int(status)) for status, body in statuses if "DIAGNOSTICS" not in body]


def main():
    readme_path, manual_path = sys.argv[1:3]
    in_readme = collections.Counter(readme_rows(readme_path))
    in_manual = collections.Counter(manual_rows(manual_path))

    def described(row):
        message, status = row
        return f"{'no message' if message is NO_MESSAGE else repr(message)}, status {status}"

    differences = [f"{readme_path} only: {described(row)}" for row in in_readme - in_manual] + \
        [f"{manual_path} only: {described(row)}" for row in in_manual - in_readme]
    if differences:
        print("\n".join(differences))
        sys.exit(f"{readme_path} and {manual_path} disagree on the messages and exit statuses")
    print(f"{readme_path} and {manual_path} agree on {sum(in_readme.values())} messages and "
          "exit statuses")


main()
