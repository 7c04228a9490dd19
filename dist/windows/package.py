#!/usr/bin/env python3
"""Stages the Windows folder sorvel/ and writes the zip and the installer from it.

The folder holds the programs, every DLL they and their Qt plugins import (found by reading
the imports with objdump, recursively, so nothing is left to the build machine), the Qt
plugins they load, the help page and the licence. A DLL that is not found in the given
folders must be one of Windows' own (mingw-w64 has an import library for each of those);
anything else stops the packaging.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import zipfile

# The Qt plugins the programs load: the platforms (a desktop, and headless as on Linux), the
# styles, the TLS backends and the image formats the icons and the log may use.
PLUGIN_DIRS = {
    "platforms": ["qwindows.dll", "qoffscreen.dll"],
    "styles": None,        # None: every plugin in the folder
    "tls": None,
    "imageformats": None,
}


def imports(objdump, path):
    out = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"^\s*DLL Name:\s*(\S+)\s*$", out, re.M)


def is_system_dll(name, sysroot_lib):
    low = name.lower()
    if low.startswith(("api-ms-win-", "ext-ms-win-")):
        return True
    stem = low[:-4] if low.endswith(".dll") else low
    return os.path.exists(os.path.join(sysroot_lib, "lib%s.a" % stem))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stage", required=True)
    ap.add_argument("--zip", required=True)
    ap.add_argument("--setup", required=True)
    ap.add_argument("--nsis", required=True)
    ap.add_argument("--makensis", default="")
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--strip", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--exe", action="append", default=[])
    ap.add_argument("--plugins", required=True)
    ap.add_argument("--dll-dir", action="append", default=[])
    ap.add_argument("--file", action="append", default=[])
    ap.add_argument("--icon", required=True)
    ap.add_argument("--sysroot", default="/usr/x86_64-w64-mingw32")
    a = ap.parse_args()

    top = os.path.join(a.stage, "sorvel")
    if os.path.exists(a.stage):
        shutil.rmtree(a.stage)
    os.makedirs(top)

    def place(src, rel):
        dst = os.path.join(top, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)
        if dst.lower().endswith((".exe", ".dll")):
            subprocess.run([a.strip, "--strip-unneeded", dst], check=True)
        return dst

    queue = []
    for exe in a.exe:
        queue.append(place(exe, os.path.basename(exe)))
    for sub, names in PLUGIN_DIRS.items():
        d = os.path.join(a.plugins, sub)
        if not os.path.isdir(d):
            sys.exit("package: no Qt plugin folder %s" % d)
        chosen = names if names is not None else sorted(n for n in os.listdir(d) if n.endswith(".dll"))
        for n in chosen:
            src = os.path.join(d, n)
            if not os.path.exists(src):
                sys.exit("package: Qt plugin %s missing" % src)
            queue.append(place(src, os.path.join(sub, n)))

    # Every DLL an executable or a plugin imports, and what those import in turn.
    index = {}
    for d in a.dll_dir:
        if os.path.isdir(d):
            for n in os.listdir(d):
                if n.lower().endswith(".dll"):
                    index.setdefault(n.lower(), os.path.join(d, n))
    copied = set()
    missing = []
    while queue:
        pe = queue.pop()
        for dll in imports(a.objdump, pe):
            low = dll.lower()
            if low in copied:
                continue
            if low in index:
                copied.add(low)
                queue.append(place(index[low], os.path.basename(index[low])))
            elif not is_system_dll(dll, os.path.join(a.sysroot, "lib")):
                missing.append("%s (imported by %s)" % (dll, os.path.relpath(pe, top)))
    if missing:
        sys.exit("package: DLLs found nowhere:\n  " + "\n  ".join(sorted(set(missing))))
    for f in a.file:
        place(f, os.path.basename(f))

    files = sorted(os.path.relpath(os.path.join(r, n), top)
                   for r, _, ns in os.walk(top) for n in ns)
    print("package: %d files in sorvel/ (%d DLLs found from imports)" % (len(files), len(copied)))

    # The zip: one top folder, entries in a fixed order.
    tmp = a.zip + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for rel in files:
            z.write(os.path.join(top, rel), "sorvel/" + rel.replace(os.sep, "/"))
    os.replace(tmp, a.zip)
    print("package: wrote", a.zip)

    # The installer installs exactly these files and its uninstaller removes exactly these.
    if not a.makensis:
        sys.exit("package: makensis not found (Debian package nsis)")
    inst, uninst = [], []
    dirs = sorted({os.path.dirname(r) for r in files if os.path.dirname(r)}, key=len, reverse=True)
    for rel in files:
        win = rel.replace("/", "\\")
        sub = os.path.dirname(rel).replace("/", "\\")
        inst.append('SetOutPath "$INSTDIR%s"' % ("\\" + sub if sub else ""))
        inst.append('File "%s"' % os.path.join(top, rel))
        uninst.append('Delete "$INSTDIR\\%s"' % win)
    for d in dirs:
        uninst.append('RMDir "$INSTDIR\\%s"' % d.replace("/", "\\"))
    inst.append('SetOutPath "$INSTDIR"')
    with open(os.path.join(a.stage, "files.nsh"), "w") as f:
        f.write("\n".join(inst) + "\n")
    with open(os.path.join(a.stage, "unfiles.nsh"), "w") as f:
        f.write("\n".join(uninst) + "\n")
    size_kb = sum(os.path.getsize(os.path.join(top, r)) for r in files) // 1024
    subprocess.run([a.makensis, "-V2", "-NOCD",
                    "-DVERSION=" + a.version,
                    "-DFILES=" + os.path.join(a.stage, "files.nsh"),
                    "-DUNFILES=" + os.path.join(a.stage, "unfiles.nsh"),
                    "-DOUTFILE=" + a.setup,
                    "-DICON=" + a.icon,
                    "-DSIZE_KB=%d" % size_kb,
                    a.nsis], check=True)
    print("package: wrote", a.setup)


if __name__ == "__main__":
    main()
