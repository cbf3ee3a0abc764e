"""Prints where, relative to the prefix PREFIX, this interpreter looks for packages: the
first of its site folders (or its user site folder) that lies under PREFIX (for
Debian's interpreter, lib/python3/dist-packages under /usr, lib/python3.X/dist-packages
under /usr/local, lib/python3.X/site-packages under ~/.local; for a virtual
environment's, its own site-packages). For a prefix it does not look in, its scheme's
folder for a prefix (lib/python3.X/site-packages), on stderr with a word that
PYTHONPATH must name it.

usage: python3 install_dir.py PREFIX"""

import os
import site
import sys
import sysconfig


def main(prefix):
    prefix = os.path.realpath(prefix)
    folders = list(site.getsitepackages()) if hasattr(site, "getsitepackages") else []
    folders.append(site.getusersitepackages())
    for folder in folders:
        relative = os.path.relpath(os.path.realpath(folder), prefix)
        if relative.split(os.sep)[0] == "lib":
            return relative, True
    path = sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(path, prefix), False


if __name__ == "__main__":
    relative, found = main(sys.argv[1])
    print(relative)
    if not found:
        print(f"{sys.executable} does not look under {sys.argv[1]}: name <prefix>/{relative} in PYTHONPATH",
              file=sys.stderr)
