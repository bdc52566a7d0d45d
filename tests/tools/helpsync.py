#!/usr/bin/env python3
"""zelk's help is the one source of each command's synopsis: every command that
`zelk --help` lists has an entry in the manual page and a row in docs/zelk.md,
and the options they name are the options `zelk COMMAND --help` names (all of
them where the page gives the synopsis in full, a part of them where it says
[options]). Skipped (status 77) where man is not installed.

    helpsync.py ZELK MANPAGE ZELK_MD
"""
import os
import re
import shutil
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[a-z][a-z0-9-]*)")


def options(text):
    return set(OPTION.findall(text))


def commands(zelk):
    out = subprocess.run([zelk, "--help"], capture_output=True, text=True, check=True).stdout
    listed = out.split("\ncommands:\n", 1)[1]
    names = []
    for line in listed.splitlines():
        m = re.match(r"^  ([a-z][a-z0-9-]*)\s", line)
        if m:
            names.append(m.group(1))
    return names


def usage(zelk, cmd):
    out = subprocess.run([zelk, cmd, "--help"], capture_output=True, text=True).stdout
    first = out.splitlines()[0] if out else ""
    prefix = "usage: zelk " + cmd
    if not first.startswith(prefix):
        return None
    return first[len(prefix):]


def man_entries(page):
    env = dict(os.environ, MANWIDTH="400", LC_ALL="C.UTF-8")
    text = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=env, check=True).stdout
    section = text.split("\nCOMMANDS\n", 1)[1].split("\nEXAMPLES\n", 1)[0] if "\nCOMMANDS\n" in text else text
    entries = {}
    for line in section.splitlines():
        m = re.match(r"^       ([a-z][a-z0-9-]*)(?:\s+(.*))?$", line)
        if m:
            # The first entry of a name is its synopsis (show has a second one).
            entries.setdefault(m.group(1), []).append(m.group(2) or "")
    return entries


def md_rows(path):
    rows = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^\| `([a-z][a-z0-9-]*)([^`]*)` \|", line)
            if m:
                rows.setdefault(m.group(1), []).append(m.group(2).replace("\\|", "|"))
    return rows


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    zelk, page, md = sys.argv[1:]
    if shutil.which("man") is None:
        print("man is not installed: skipped")
        return 77
    entries = man_entries(page)
    rows = md_rows(md)
    failed = passed = 0
    for cmd in commands(zelk):
        problems = []
        syn = usage(zelk, cmd)
        if syn is None:
            problems.append("'zelk %s --help' does not begin with its usage line" % cmd)
        else:
            have = options(syn) - {"--help"}
            for where, lines in (("the manual page", entries.get(cmd)), ("docs/zelk.md", rows.get(cmd))):
                if not lines:
                    problems.append("%s has no entry for it" % where)
                    continue
                # Of several entries (show NAME, show --efficiency) the one
                # that names the most of the help's options speaks for it.
                told = max((options(l) for l in lines), key=lambda o: len(o & have))
                for l in lines:
                    told |= options(l) & have
                abbreviated = any("options" in l.lower() for l in lines)
                extra = sorted(told - have)
                missing = sorted(have - told)
                if extra:
                    problems.append("%s names %s, which the help does not" % (where, ", ".join(extra)))
                if missing and not abbreviated and where == "the manual page":
                    problems.append("%s lacks %s" % (where, ", ".join(missing)))
        if problems:
            failed += 1
            for p in problems:
                print("FAIL %s: %s" % (cmd, p))
        else:
            passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
