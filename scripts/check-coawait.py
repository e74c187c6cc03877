#!/usr/bin/env python3
"""Fails when a co_await operand builds a lambda that captures anything but references.

GCC 12 can destroy such a temporary twice when the coroutine resumes: the captured strings of a
payment call were freed twice and ended the daemon on every paid job. Build the lambda (or the
task) in a named local and await that instead.

Usage: check-coawait.py [ROOT ...]; prints file:line for each hit and exits 1 on any.
Comments, string and character literals are blanked first, so prose about the fault does not count.
"""
import pathlib
import re
import sys

SKIP_PARTS = {".git", "node_modules"}
# A lambda introducer followed by its parameter list, body, specifier or trailing return type.
LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(?:\(|\{|mutable\b|->|<)")


def blank(text: str) -> str:
    """Replaces comments and literals by spaces, keeping newlines so line numbers hold."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            close = ")" + m.group(1) + '"'
            j = text.find(close, i + m.end())
            j = n if j < 0 else j + len(close)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def operand(code: str, start: int) -> str:
    """The co_await operand: up to the end of its statement or a closing bracket of an outer
    expression. Commas do not end it, since template arguments hold them at bracket depth 0."""
    depth = 0
    i = start
    while i < len(code):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        i += 1
    return code[start:i]


def owned(captures: str) -> bool:
    caps = [c.strip() for c in captures.split(",") if c.strip()]
    return any(not (c.startswith("&") or c in ("this", "*this")) for c in caps)


def check(path: pathlib.Path) -> list[str]:
    code = blank(path.read_text(errors="replace"))
    hits = []
    for m in re.finditer(r"\bco_await\b", code):
        text = operand(code, m.end())
        for lam in LAMBDA.finditer(text):
            if owned(lam.group(1)):
                line = code.count("\n", 0, m.start()) + 1
                hits.append(f"{path}:{line}: co_await operand builds a lambda capturing "
                            f"[{lam.group(1).strip()}]; name it in a local first")
                break
    return hits


def main() -> int:
    roots = [pathlib.Path(a) for a in sys.argv[1:]] or [pathlib.Path(".")]
    hits = []
    for root in roots:
        files = sorted(list(root.rglob("*.cpp")) + list(root.rglob("*.hpp")))
        for path in files:
            rel = path.relative_to(root).parts
            if any(p in SKIP_PARTS or p.startswith("build") for p in rel):
                continue
            hits.extend(check(path))
    if hits:
        print("\n".join(hits))
        print(f"check-coawait: {len(hits)} co_await operand(s) build a capturing lambda", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
