#!/usr/bin/env python3
"""Runs the examples of README.md as written, in the order they stand, in
one scratch directory (and then once more there), against the build installed as scripts/demo installs
it: the tool, libraries, headers, pkg-config files and manuals under one
prefix, found through PATH, pkg-config and man.

A block is an example when an HTML comment stands right before it:
    <!-- example: file NAME -->     the block is saved as NAME
    <!-- example: run -->           the block is run by bash (-e, pipefail)
    <!-- example: run, needs /dev/fuse -->   only where /dev/fuse opens

The prefix is a scratch one, not /usr/local: where the demo registers the
libraries with ldconfig and installs the Python package into Python's own
directory, the scratch install is named by LD_LIBRARY_PATH and PYTHONPATH
(the build's package). HOME is a scratch directory too, so that nothing
depends on the caller's home (root's is closed to others) or is left in it.

    readme_examples.py SOURCE_DIR BUILD_DIR [PYTHON_PACKAGE_DIR]
Exits 77 (skipped) when the Python package was not built.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

MARK = re.compile(r"^<!--\s*example:\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^```(\w*)\s*$")


def examples(readme):
    """(kind, argument, text, line) for each marked block, in order."""
    lines = readme.read_text(encoding="utf-8").splitlines()
    found = []
    i = 0
    while i < len(lines):
        mark = MARK.match(lines[i])
        if not mark:
            i += 1
            continue
        if i + 1 >= len(lines) or not FENCE.match(lines[i + 1]):
            raise SystemExit(f"README.md:{i + 1}: an example mark with no code block after it")
        start = i + 2
        end = start
        while end < len(lines) and lines[end] != "```":
            end += 1
        words = re.split(r"[\s,]+", mark.group(1), maxsplit=1)
        found.append((words[0], words[1] if len(words) > 1 else "",
                      "\n".join(lines[start:end]) + "\n", i + 1))
        i = end + 1
    return found


def fuse_opens():
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
        return True
    except OSError:
        return False


def main():
    source = pathlib.Path(sys.argv[1]).resolve()
    build = pathlib.Path(sys.argv[2]).resolve()
    python_dir = sys.argv[3] if len(sys.argv) > 3 else ""
    blocks = examples(source / "README.md")
    if not blocks:
        print("README.md marks no example")
        return 1
    if not python_dir or not pathlib.Path(python_dir, "kestrane").is_dir():
        print("the Python package was not built (python3-dev missing): skipped")
        return 77

    work = pathlib.Path(tempfile.mkdtemp(prefix="kestrane-readme-"))
    prefix = work / "prefix"
    home = work / "home"
    try_dir = work / "try"
    try:
        subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                       check=True, stdout=subprocess.DEVNULL)
        libdir = next(prefix.rglob("libKestraneRecords.so.1")).parent
        home.mkdir()
        try_dir.mkdir()
        env = dict(os.environ)
        for name in ("XDG_STATE_HOME", "KESTRANE_LOCK_WAIT", "MANPATH", "PKG_CONFIG_PATH"):
            env.pop(name, None)
        env.update({
            "HOME": str(home),
            "PATH": f"{prefix}/bin:{env.get('PATH', '/usr/bin:/bin')}",
            "PKG_CONFIG_PATH": str(libdir / "pkgconfig"),
            "LD_LIBRARY_PATH": str(libdir),
            "PYTHONPATH": python_dir,
            "PYTHONDONTWRITEBYTECODE": "1",
            "MANPATH": f"{prefix}/share/man:",
        })
        if shutil.which("man"):
            for section in (["kestrane"], ["3", "kestrane"]):
                page = subprocess.run(["man", "-w", *section], env=env, capture_output=True, text=True)
                if page.returncode != 0 or not page.stdout.startswith(str(prefix)):
                    print(f"man {' '.join(section)}: not the installed page: {page.stdout}{page.stderr}")
                    return 1
        fuse = fuse_opens()
        ran = 0
        # Twice over in one directory: the second time they meet what the
        # first left, as they meet what the demo left in build/release/demo.
        for _ in range(2):
            for kind, argument, text, line in blocks:
                if kind == "file":
                    (try_dir / argument).write_text(text, encoding="utf-8")
                    continue
                if kind != "run":
                    print(f"README.md:{line}: unknown example kind '{kind}'")
                    return 1
                if "/dev/fuse" in argument and not fuse:
                    print(f"README.md:{line}: not run: /dev/fuse does not open here")
                    continue
                print(f"== README.md:{line}\n{text}", flush=True)
                result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text],
                                        cwd=try_dir, env=env)
                if result.returncode != 0:
                    print(f"README.md:{line}: the example exited {result.returncode}")
                    return 1
                ran += 1
        print(f"{ran // 2} examples of README.md ran as written, twice over")
        return 0
    finally:
        view = try_dir / "view"
        if os.path.ismount(view):
            subprocess.run(["fusermount3", "-u", "-z", str(view)], check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
