#!/usr/bin/env python3
"""The manual pages under man/.

1. Lint: `mandoc -T lint -W style` on every page. Messages of the levels
   UNSUPP, ERROR and WARNING fail. STYLE messages fail too, with one
   exception: "referenced manual not found" for a page of another package
   (find(1), ls(1), ...), which depends on what the machine has installed.
   References between our own pages must resolve: the pages are put into a
   scratch manual tree with its own mandoc.db, which lint searches.
2. Rendering: `mandoc -T utf8` and `man -l` render each page, non-empty and
   with the sections the page's kind needs.
3. Options, both ways, for ktape(1) and kcopy(1): every option the program's
   --help prints and every option in the parser's tables (tar/cmdline.cpp,
   cpio/cmdline.cpp; each table row is also checked against the running
   program) is documented in an .It line of the page, and every option the
   page documents is in the tables. Options documented ahead of the branch
   that adds them are listed by name, each failing on its own line. The
   formats offered by --format (ktape) and -H (kcopy) are checked the same
   way against the library's table of names and against what the program
   writes.
4. Every function the pages name is declared in kovo.h, every function
   kovo.h declares is named in kovo(3), and the example of
   kovo(3) compiles against the built library as strict C,
   runs, and GNU tar reads what it writes.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SRC = os.path.abspath(os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), ".."))
BUILD = os.environ.get("KOVO_BUILD_DIR", os.path.join(SRC, "build"))
KTAPE = os.environ.get("KTAPE", os.path.join(BUILD, "ktape"))
KCOPY = os.environ.get("KCOPY", os.path.join(BUILD, "kcopy"))
MAN = os.path.join(SRC, "man")
PAGES = {"ktape.1", "kcopy.1", "kovo.3", "kovo-formats.5"}

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg)


def need(tool):
    if shutil.which(tool) is None:
        print(f"FAIL: {tool} is not installed (scripts/install-deps installs it)")
        sys.exit(1)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=60, **kw)


def pages():
    found = sorted(f for f in os.listdir(MAN) if re.search(r"\.[1-9]$", f))
    for p in sorted(PAGES - set(found)):
        fail(f"man/{p} is missing")
    return found


# ---- 1. lint ----

LINT_LINE = re.compile(r"^mandoc: (?P<file>[^:]+):(?P<line>\d+):(?P<col>\d+): (?P<level>[A-Z]+): (?P<msg>.*)$")


def lint(names, scratch):
    tree = os.path.join(scratch, "mantree")
    ours = set()
    for name in names:
        section = name.rsplit(".", 1)[1]
        os.makedirs(os.path.join(tree, "man" + section), exist_ok=True)
        shutil.copy(os.path.join(MAN, name), os.path.join(tree, "man" + section, name))
        ours.add(name.rsplit(".", 1)[0] + " " + section)
    r = run(["makewhatis", tree])
    if r.returncode != 0:
        fail("makewhatis on the scratch manual tree: " + r.stderr.strip())
    env = dict(os.environ, MANPATH=tree)
    for name in names:
        r = run(["mandoc", "-T", "lint", "-W", "style", os.path.join(MAN, name)], env=env)
        for line in r.stderr.splitlines() + r.stdout.splitlines():
            m = LINT_LINE.match(line)
            if m is None:
                continue  # notes about the system's own mandoc.db
            ref = re.match(r"referenced manual not found: Xr (\S+) (\S+)", m["msg"])
            if m["level"] == "STYLE" and ref and f"{ref[1]} {ref[2]}" not in ours:
                continue  # another package's page, perhaps not installed here
            fail(f"man/{name}:{m['line']}: {m['level']}: {m['msg']}")


# ---- 2. rendering ----

SECTIONS = {
    "1": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES", "SEE ALSO",
          "SAFETY OF EXTRACTION"],
    "3": ["NAME", "LIBRARY", "SYNOPSIS", "DESCRIPTION", "RETURN VALUES", "EXAMPLES", "SEE ALSO"],
    "5": ["NAME", "DESCRIPTION", "ARCHIVE FORMATS", "COMPRESSION FORMATS", "SEE ALSO"],
}


def render(names):
    for name in names:
        path = os.path.join(MAN, name)
        want = SECTIONS.get(name.rsplit(".", 1)[1], ["NAME", "DESCRIPTION"])
        r = run(["mandoc", "-T", "utf8", path])
        text = re.sub(r".\x08", "", r.stdout)
        if r.returncode != 0 or len(text.splitlines()) < 20:
            fail(f"mandoc -T utf8 man/{name}: status {r.returncode}, {len(text.splitlines())} lines")
        heads = set(l.strip() for l in text.splitlines() if l and not l[0].isspace())
        for s in want:
            if s not in heads:
                fail(f"man/{name} rendered by mandoc has no {s} section")
        r = run(["man", "-P", "cat", "-l", path], env=dict(os.environ, MANWIDTH="80", MAN_DISABLE_SECCOMP="1"))
        text = re.sub(r".\x08", "", r.stdout)
        if r.returncode != 0 or len(text.splitlines()) < 20:
            fail(f"man -l man/{name}: status {r.returncode}: {r.stderr.strip()[:300]}")
        elif "NAME" not in text or name.rsplit(".", 1)[0] not in text:
            fail(f"man -l man/{name} does not show the page's name")
        if re.search(r"^(troff|man|mandoc):.*(warning|error)", r.stderr, re.M | re.I):
            fail(f"man -l man/{name} complains: {r.stderr.strip()[:300]}")


# ---- 3. options ----

def page_options(name):
    """Options defined by the page: every `Fl X` in an .It line."""
    found = set()
    with open(os.path.join(MAN, name)) as f:
        for line in f:
            if not line.startswith(".It "):
                continue
            words = line.split()
            for i, w in enumerate(words[:-1]):
                if w == "Fl":
                    arg = words[i + 1].replace("\\-", "-").replace("\\&", "")
                    if arg in ("-", ",", "|"):
                        continue
                    found.add("-" + arg)
    return found


def source_tables(path, short_var, long_var):
    """Short letters and long names from a parser's tables in its source."""
    text = open(path).read()
    m = re.search(short_var + r"[^=]*=\s*\"([^\"]*)\"", text)
    if m is None:
        fail(f"no short-option table {short_var} in {path}")
        return set(), {}
    shorts = {"-" + c for c in m[1] if c != ":"}
    m = re.search(long_var + r"\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    if m is None:
        fail(f"no long-option table {long_var} in {path}")
        return shorts, {}
    longs = {}
    for row in re.finditer(r"\{\"([a-z0-9-]+)\",\s*(\w+)", m[1]):
        longs["--" + row[1]] = row[2] in ("1", "true")
    return shorts, longs


def help_options(program):
    r = run([program, "--help"])
    if r.returncode != 0 or not r.stdout:
        fail(f"{program} --help: status {r.returncode}")
    found = set()
    for o in re.findall(r"(?<![\w-])(--?[A-Za-z0-9][\w-]*)", r.stdout):
        if o.startswith("--") or len(o) == 2:
            found.add(o)
        else:  # a bundle such as -it: each letter is an option
            found.update("-" + c for c in o[1:])
    return found


def program_rejects(program, option, takes_argument, scratch):
    """Runs the program with the option followed by an option nobody has, so
    that no mode runs; true when the program reports the option unknown."""
    word = option + ("=x" if takes_argument else "")
    env = dict(os.environ, TAPE=os.path.join(scratch, "no-such-archive"))
    r = subprocess.run([program, word, "--zz-no-such-option"], cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, errors="replace", timeout=30)
    return re.search(r"Option " + re.escape(option) + r"(=x)? is not supported", r.stderr) is not None


def check_options(page, program, source, short_var, long_var, scratch):
    if not os.access(program, os.X_OK):
        fail(f"{program} is not built")
        return
    documented = page_options(page)
    shorts, longs = source_tables(os.path.join(SRC, source), short_var, long_var)
    accepted = shorts | set(longs)
    if len(shorts) < 10 or len(longs) < 10:
        fail(f"{source}: read only {len(shorts)} short and {len(longs)} long options from the tables")
        return
    # The tables read from the source are the program's: it accepts every
    # long name in them.
    stale = [o for o in sorted(longs) if program_rejects(program, o, longs[o], scratch)]
    if stale:
        fail(f"{os.path.basename(program)} rejects options of {source}'s table (stale build?): {' '.join(stale)}")
    for o in sorted(help_options(program) - documented):
        fail(f"{page}: '{os.path.basename(program)} --help' prints {o}, which the page does not document")
    for o in sorted(help_options(program) - accepted):
        fail(f"{os.path.basename(program)} --help prints {o}, which is not in {source}'s tables")
    undocumented = sorted(accepted - documented)
    for o in undocumented:
        fail(f"{page}: {o} is in {source}'s tables but the page does not document it")
    ahead = sorted(documented - accepted)
    for o in ahead:
        really = program_rejects(program, o, False, scratch) if o.startswith("--") else None
        note = " (the program rejects it too)" if really else ""
        fail(f"{page}: documents {o}, which is not in {source}'s tables{note}")
    if ahead:
        print(f"NOTE: {page} documents {len(ahead)} option(s) this branch's {os.path.basename(program)} "
              f"does not have yet: {' '.join(ahead)}")
    print(f"{page}: {len(documented)} options documented, {len(accepted)} in the tables")


def page_formats(name, option_item):
    """The format names (Cm words) in the .It item that starts with option_item."""
    found, inside = set(), False
    with open(os.path.join(MAN, name)) as f:
        for line in f:
            if line.startswith(".It "):
                inside = line.startswith(".It " + option_item)
            elif line.startswith((".El", ".Sh", ".Ss")):
                inside = False
            elif inside:
                found.update(re.findall(r"\bCm (\w+)", line))
    return found


def writer_names():
    """Names of kovo_write_set_format_by_name: those with a writer in this
    build, and those reserved for writers still to come."""
    text = open(os.path.join(SRC, "kovo", "write", "write_set_format_by_name.cpp")).read()
    rows = re.findall(r"\{\s*\"(\w+)\",\s*(\w+)\s*\}", text)
    return {n for n, setter in rows if setter != "nullptr"}, {n for n, setter in rows if setter == "nullptr"}


def program_writes(program, fmt, scratch):
    """Whether the program writes an archive in the named format."""
    with open(os.path.join(scratch, "member"), "w") as f:
        f.write("x\n")
    out = os.path.join(scratch, "out")
    if os.path.basename(program) == "kcopy":
        cmd, stdin = [program, "-o", "-H", fmt, "-F", out], "member\n"
    else:
        cmd, stdin = [program, "-cf", out, "--format", fmt, "member"], None
    r = subprocess.run(cmd, cwd=scratch, input=stdin, capture_output=True, text=True, errors="replace", timeout=30)
    return r.returncode == 0 and os.path.getsize(out) > 0


def check_formats(page, program, option_item, scratch):
    """The formats the page offers are those the program writes, both ways."""
    documented = page_formats(page, option_item)
    writable, reserved = writer_names()
    if len(writable) < 5:
        fail(f"read only {len(writable)} names from write_set_format_by_name.cpp")
        return
    for fmt in sorted(writable - documented):
        fail(f"{page}: the format {fmt} is written but not documented under {option_item}")
    for fmt in sorted(documented - writable - reserved):
        fail(f"{page}: documents the format {fmt}, which the library does not know")
    ahead = sorted(documented & reserved)
    for fmt in ahead:
        fail(f"{page}: documents the format {fmt}, whose writer is not in this build")
    for fmt in sorted(documented):
        if program_writes(program, fmt, scratch) != (fmt in writable):
            fail(f"{os.path.basename(program)} --format {fmt}: the program and "
                 f"write_set_format_by_name.cpp disagree")
    if ahead:
        print(f"NOTE: {page} documents format(s) still to come: {' '.join(ahead)}")


# ---- 4. the example of kovo(3) ----

def sanitizer_flags():
    """A library built with sanitizers needs their runtime in the program."""
    try:
        cache = open(os.path.join(BUILD, "CMakeCache.txt")).read()
    except OSError:
        return []
    if re.search(r"^KOVO_SANITIZE:BOOL=(ON|1|TRUE)$", cache, re.M):
        return ["-fsanitize=address,undefined"]
    if re.search(r"^KOVO_TSAN:BOOL=(ON|1|TRUE)$", cache, re.M):
        return ["-fsanitize=thread"]
    return []


def check_example(scratch):
    text = open(os.path.join(MAN, "kovo.3")).read()
    blocks = re.findall(r"^\.Bd -literal[^\n]*\n(.*?)^\.Ed$", text, re.M | re.S)
    programs = [b for b in blocks if "\nmain(" in b]
    if len(programs) != 1:
        fail(f"kovo.3: expected one example program, found {len(programs)}")
        return
    source = programs[0].replace("\\e", "\\").replace("\\&", "")
    c = os.path.join(scratch, "topax.c")
    with open(c, "w") as f:
        f.write(source)
    exe = os.path.join(scratch, "topax")
    cc = shutil.which("cc") or shutil.which("gcc")
    r = run([cc, "-std=c11", "-D_POSIX_C_SOURCE=200809L", "-Wall", "-Wextra", "-Werror", "-pedantic"]
            + sanitizer_flags() + ["-I", os.path.join(SRC, "kovo", "include"), c, "-o", exe, "-L", BUILD, "-lkovo", "-Wl,-rpath," + BUILD])
    if r.returncode != 0:
        fail("kovo.3's example does not compile:\n" + r.stderr)
        return
    tree = os.path.join(scratch, "in")
    os.makedirs(os.path.join(tree, "sub"))
    with open(os.path.join(tree, "a.txt"), "w") as f:
        f.write("hello\n")
    with open(os.path.join(tree, "sub", "b.bin"), "wb") as f:
        f.write(os.urandom(70000))
    src_archive = os.path.join(scratch, "in.tar.bz2")
    r = run(["tar", "-cjf", src_archive, "-C", scratch, "in"])
    if r.returncode != 0:
        fail("GNU tar could not make the example's input: " + r.stderr)
        return
    out = os.path.join(scratch, "out.tar")
    with open(out, "wb") as f:
        r = subprocess.run([exe, src_archive], stdout=f, stderr=subprocess.PIPE, timeout=60)
    if r.returncode != 0:
        fail(f"kovo.3's example failed with status {r.returncode}: {r.stderr.decode(errors='replace')}")
        return
    names = r.stderr.decode().split()
    if sorted(names) != ["in/", "in/a.txt", "in/sub/", "in/sub/b.bin"]:
        fail(f"kovo.3's example named {names}")
    dest = os.path.join(scratch, "dest")
    os.makedirs(dest)
    r = run(["tar", "-xf", out, "-C", dest])
    if r.returncode != 0:
        fail("GNU tar cannot read what kovo.3's example writes: " + r.stderr)
        return
    for rel in ("a.txt", "sub/b.bin"):
        with open(os.path.join(tree, rel), "rb") as a, open(os.path.join(dest, "in", rel), "rb") as b:
            if a.read() != b.read():
                fail(f"kovo.3's example changed the data of {rel}")


def check_functions(names):
    """Every function a page names with .Fn is declared in kovo.h, and
    kovo(3) names every function kovo.h declares."""
    r = run([sys.executable, os.path.join(SRC, "scripts", "exports.py"), os.path.join(SRC, "kovo", "include", "kovo.h")])
    declared = set(r.stdout.split())
    if r.returncode != 0 or len(declared) < 100:
        fail("scripts/exports.py did not list kovo.h's functions: " + r.stderr.strip())
        return
    with open(os.path.join(MAN, "kovo.3")) as f:
        documented = set(re.findall(r"\bFn (\w+)", f.read()))
    for fn in sorted(declared - documented):
        fail(f"man/kovo.3 does not describe {fn}, which kovo.h declares")
    for name in names:
        with open(os.path.join(MAN, name)) as f:
            for number, line in enumerate(f, 1):
                for fn in re.findall(r"\bFn (\w+)", line):
                    if fn not in declared:
                        fail(f"man/{name}:{number}: {fn} is not a function of kovo.h")


def main():
    for tool in ("mandoc", "makewhatis", "man", "tar", "cc"):
        need(tool)
    if not os.path.isdir(MAN):
        print(f"FAIL: no man/ directory in {SRC}")
        return 1
    names = pages()
    with tempfile.TemporaryDirectory() as scratch:
        lint(names, scratch)
        render(names)
        check_functions(names)
        work = os.path.join(scratch, "run")
        os.makedirs(work)
        check_options("ktape.1", KTAPE, "tar/cmdline.cpp", "short_options", "ktape_longopts", work)
        check_options("kcopy.1", KCOPY, "cpio/cmdline.cpp", "kShortOptions", "kLongOptions", work)
        check_formats("ktape.1", KTAPE, "Fl -format", work)
        check_formats("kcopy.1", KCOPY, "Fl H", work)
        ex = os.path.join(scratch, "example")
        os.makedirs(ex)
        check_example(ex)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("man pages: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
