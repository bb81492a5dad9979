#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Doxygen input filter: turns the plain comments of the installed headers into documentation.

The headers are written for people, with plain // and /* */ comments. For the API reference:
- the comment that opens a file (after any SPDX line) describes the file;
- a whole-line comment directly above a declaration (no blank line between) documents it;
- a comment behind code on the same line documents that member;
- a one-line comment above several #define lines (and a blank line) is the title of their group;
- every other comment (a heading followed by a blank line, a comment inside a body) stays plain.
Line numbers are kept, so that doxygen's messages point at the real lines.

    comment_filter.py HEADER    (writes the filtered text to standard output)
"""
import re
import sys

SPDX = re.compile(r"^\s*(//|/\*)\s*SPDX-License-Identifier:")
LINE_COMMENT = re.compile(r"^(\s*)//(?!/)(.*)$")
BLOCK_START = re.compile(r"^(\s*)/\*(?![*!])(.*)$")
TRAILING_LINE = re.compile(r"^([^\"'/]*[;,{}]\s*)//(?![/<])(.*)$")
TRAILING_BLOCK = re.compile(r"^((?:#define )?[^\"'/]*[;,{}\w]\s*)/\*(?![*!<])(.*\*/\s*)$")


def comment_block(lines, start):
    """The index after the comment block that starts at `start` (line or block comments)."""
    if LINE_COMMENT.match(lines[start]):
        end = start
        while end < len(lines) and LINE_COMMENT.match(lines[end]):
            end += 1
        return end
    end = start
    while end < len(lines) and "*/" not in lines[end]:
        end += 1
    return end + 1


def mark(lines, start, end, file_comment):
    """Makes the comment lines [start, end) a documentation comment; a file's own comment ends
    with @file, which names no file there and so stands for the file it is in."""
    if LINE_COMMENT.match(lines[start]):
        for i in range(start, end):
            indent, text = LINE_COMMENT.match(lines[i]).groups()
            lines[i] = f"{indent}///{text}"
        if file_comment:
            lines[end - 1] += " @file"
    else:
        indent, text = BLOCK_START.match(lines[start]).groups()
        lines[start] = f"{indent}/**{text}"
        if file_comment:
            lines[end - 1] = lines[end - 1].replace("*/", "@file */", 1)


def documents(line):
    """Whether a comment directly above `line` documents it."""
    code = line.strip()
    return bool(code) and not code.startswith("}") and (
        not code.startswith("#") or code.startswith("#define"))


def define_run(lines, start):
    """The index after the #define lines that follow one another from `start`."""
    end = start
    while end < len(lines) and lines[end].startswith("#define "):
        end += 1
    return end


def make_group(lines, heading, end):
    """Makes the one-line comment at `heading` the title of a group of the #define lines up to
    `end`, each of which keeps its own comment; the blank line at `end` closes the group."""
    line = lines[heading]
    text = (LINE_COMMENT.match(line) or BLOCK_START.match(line)).group(2)
    text = text.replace("*/", "").strip()
    lines[heading] = f"/** @name {text} */ /** @{{ */"
    lines[end] = "/** @} */"


def filter_header(text):
    lines = text.split("\n")
    i = 0
    file_comment_done = False
    while i < len(lines):
        line = lines[i]
        if SPDX.match(line):
            i += 1
            continue
        if LINE_COMMENT.match(line) or BLOCK_START.match(line):
            end = comment_block(lines, i)
            following = lines[end] if end < len(lines) else ""
            if not file_comment_done:
                mark(lines, i, end, True)
                file_comment_done = True
            elif end - i == 1 and define_run(lines, end) > end + 1 and \
                    not lines[define_run(lines, end)].strip():
                make_group(lines, i, define_run(lines, end))
            elif documents(following):
                mark(lines, i, end, False)
            i = end
            continue
        if line.strip():
            file_comment_done = True
        trailing = TRAILING_LINE.match(line)
        if trailing:
            lines[i] = f"{trailing.group(1)}///<{trailing.group(2)}"
        else:
            trailing = TRAILING_BLOCK.match(line)
            if trailing:
                lines[i] = f"{trailing.group(1)}/**<{trailing.group(2)}"
        i += 1
    return "\n".join(lines)


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as header:
        sys.stdout.write(filter_header(header.read()))
