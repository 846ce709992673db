#!/usr/bin/env python3
"""The functions the public header declares, one name a line.

exports.py kovo.h            prints the names
exports.py kovo.h --map OUT  writes a linker version script that exports
                             exactly these names (version node KOVO_2)
exports.py kovo.h --symbols SONAME PACKAGE VERSION
                             prints a Debian symbols file: every name (and
                             the version node) at VERSION; PACKAGE without
                             its digits, plus -dev, is the development
                             package

Declarations are the statements at file level that are not typedefs or
macros: the name is the identifier just before the statement's first "(".
"""
import re
import sys


def declared_functions(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    # Preprocessor lines, continued ones included.
    text = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", " ", text, flags=re.M)
    text = text.replace('extern "C" {', " ")
    names = []
    for stmt in text.split(";"):
        stmt = stmt.strip().lstrip("}").strip()
        if not stmt or stmt.startswith("typedef") or stmt.startswith("struct ") and "(" not in stmt:
            continue
        m = re.search(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(", stmt)
        if m and not stmt.startswith("typedef"):
            names.append(m.group(1))
    return sorted(set(names))


def main():
    header = sys.argv[1]
    with open(header) as f:
        names = declared_functions(f.read())
    if len(sys.argv) >= 6 and sys.argv[2] == "--symbols":
        soname, package, version = sys.argv[3:6]
        print("%s %s #MINVER#" % (soname, package))
        print("* Build-Depends-Package: %s-dev" % package.rstrip("0123456789"))
        for n in ["KOVO_2"] + names:
            print(" %s@KOVO_2 %s" % (n, version))
    elif len(sys.argv) >= 4 and sys.argv[2] == "--map":
        body = "KOVO_2 {\n  global:\n" + "".join("    %s;\n" % n for n in names) + "  local:\n    *;\n};\n"
        try:
            with open(sys.argv[3]) as f:
                if f.read() == body:
                    return
        except OSError:
            pass
        with open(sys.argv[3], "w") as f:
            f.write(body)
    else:
        print("\n".join(names))


main()
