#!/usr/bin/env python3
# fault_scenarios.py - runs the program against failing file systems and hostile update trees and
# checks that nothing is lost, nothing outside its folders changes, and the run ends.
#
#   fault_scenarios.py --program build/default/apply-update --case disk_full
#   fault_scenarios.py --program build/default/apply-update --case case_twins --variants default,cross
#   fault_scenarios.py --program build/default/apply-update --list
#
# Scenarios that mount file systems, and the cross variant, need root; they run in a private mount
# namespace (unshare -m) and are skipped, with the reason printed, where that is not possible.
# The variants of one case run in turn in one process, each in a new install, each with its line.
import argparse
import hashlib
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_tree  # noqa: E402
from update_tree import file_digest, fold, is_temporary, snapshot, write  # noqa: E402

SKIP = 77  # the test's SKIP_RETURN_CODE


class Skip(Exception):
    pass


class Fault(Exception):
    pass


def expect(holds, message):
    if not holds:
        raise Fault(message)


def run(install, timeout=60):
    try:
        return install.run(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Fault(f"the run did not end within {timeout} s")


def mentions(stderr, *parts):
    """True when one line of stderr names every one of `parts` (bytes or str)."""
    parts = [os.fsencode(p) for p in parts]
    return any(all(p in line for p in parts) for line in stderr.split(b"\n"))


def moved_or_kept(install, src, dest, new, old, stderr):
    """A file either arrived whole (and left the update) or stayed whole where it was, with its
    failure on stderr; the destination holds its old version or the new one, nothing else."""
    src_now, dest_now = file_digest(src), file_digest(dest)
    expect(dest_now in (old, new), f"destination neither old nor new: {dest}")
    if src_now is None:
        expect(dest_now == new, f"file lost: {src} gone and {dest} is not its copy")
        return True
    expect(src_now == new, f"update file changed: {src}")
    expect(mentions(stderr, os.path.basename(src)), f"failure not reported for {src}")
    return False


def no_temporaries(root):
    left = [os.path.join(f, n) for f, _, ns in os.walk(os.fsencode(root)) for n in ns
            if is_temporary(n) or update_tree.is_windows_temporary(n)]
    expect(not left, f"temporary files left: {left}")


# ---- Mounts -------------------------------------------------------------------------------------

def ensure_private_mounts(argv):
    """Re-runs this script in a private mount namespace, unless it runs in one already."""
    code = update_tree.in_private_mounts(argv)
    if isinstance(code, str):
        raise Skip(code)
    return code


def mount(*args):
    done = subprocess.run(["mount"] + list(args), capture_output=True)
    if done.returncode != 0:
        raise Skip(f"mount {' '.join(args)} failed: {done.stderr.decode().strip()}")


def unmount(path):
    subprocess.run(["umount", "-l", path], capture_output=True)


def copied_as_reached(source_folder, destination_folder, name, data):
    """Writes `data` as `source_folder/name/big.bin`, in a folder of its own whose destination
    (`destination_folder/name`, made here) has a default ACL, so the run looks at the file and
    copies it as its walk reaches it (a file it may rename waits for its batch's settling and is
    looked at only then, however large): its copy is the time a test needs while the walk stands
    there. Returns the file's path."""
    path = os.path.join(source_folder, name, "big.bin")
    write(path, data)
    target = os.path.join(destination_folder, name)
    os.makedirs(target, exist_ok=True)
    done = subprocess.run(["setfacl", "-d", "-m", "u::rwx,g::rx,o::rx", target], capture_output=True)
    if done.returncode != 0:
        raise Skip(f"setfacl -d {target} failed (package acl, or no ACLs here): "
                   f"{done.stderr.decode(errors='replace').strip()}")
    return path


# ---- Scenarios ----------------------------------------------------------------------------------

def disk_full(install, rng):
    """The destination file system fills up mid-run. Files that do not fit keep their old version
    and their update copy, and stderr names them; the files after them still move."""
    spell = os.path.join(install.install, "Spell")
    os.makedirs(spell)
    mount("-t", "tmpfs", "-o", "size=4m", "tmpfs", spell)
    try:
        files = []
        # Listed in this order (upper-cased names): old versions take 1.5 MiB of the 4 MiB.
        layout = [("a01.dic", 1 << 20, 512 << 10), ("a02.dic", 1 << 20, 512 << 10),
                  ("a03.dic", 3 << 19, 512 << 10), ("b-big.bin", 3 << 20, None),
                  ("c-new.bin", 2 << 20, None), ("z-small.txt", 10, 5)]
        for name, size, old_size in layout:
            new = rng.randbytes(size)
            src = os.path.join(install.source("Spell"), name)
            write(src, new)
            old = None
            if old_size is not None:
                data = rng.randbytes(old_size)
                write(os.path.join(spell, name), data)
                old = update_tree.digest(data)
            files.append((src, os.path.join(spell, name), update_tree.digest(new), old))
        code, out, err = run(install)
        expect(code == 0, f"exit code {code}")
        moved = [moved_or_kept(install, *f, err) for f in files]
        expect(not all(moved), "every file fitted: the file system never filled up")
        expect(any(moved), "no file fitted at all")
        expect(moved[-1], "a small file after the failures did not move: space was not given back")
        no_temporaries(spell)
        return f"{moved.count(True)} moved, {moved.count(False)} kept and reported"
    finally:
        unmount(spell)


def read_only_destination(install, rng):
    """A destination folder on a read-only mount (read-only even for root): nothing moves out of
    that job, everything is reported, and the other jobs still run."""
    templates = os.path.join(install.install, "Templates")
    old = {"normal.dot": b"old normal", "letter.dot": b"old letter"}
    for name, data in old.items():
        write(os.path.join(templates, name), data)
    mount("--bind", templates, templates)
    try:
        mount("-o", "remount,bind,ro", templates)
        before = snapshot(templates)
        sources = {"Normal.dot": b"new normal", "letter.dot": b"new letter", "fresh.dot": b"new",
                   "Styles/body.dot": b"new body"}
        for name, data in sources.items():
            write(os.path.join(install.source("Templates"), name), data)
        write(os.path.join(install.source("Spell"), "custom.dic"), b"words")
        code, out, err = run(install)
        expect(code == 0, f"exit code {code}")
        expect(snapshot(templates) == before, "the read-only destination changed")
        for name, data in sources.items():
            expect(file_digest(os.path.join(install.source("Templates"), name)) == update_tree.digest(data),
                   f"update file {name} did not stay whole")
        for name in ("Normal.dot", "letter.dot", "fresh.dot"):
            expect(mentions(err, fold(name)), f"failure of {name} not reported")
        expect(mentions(err, "create(", "Styles"), "failed folder creation not reported")
        expect(file_digest(os.path.join(install.install, "Spell", "custom.dic")) is not None,
               "a later job did not run")
        return "nothing changed on the read-only mount; 3 copies and 1 folder reported"
    finally:
        unmount(templates)


def vanishing_source(install, rng):
    """A source file, and a source folder, disappear between the folder's listing and their
    turn: the run reports the file, goes on, and loses nothing else."""
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    for attempt in range(3):
        big = rng.randbytes((32 << 20) << attempt)
        copied_as_reached(spell_src, spell, "a-big", big)
        write(os.path.join(spell_src, "b-victim.dic"), b"victim")
        write(os.path.join(spell, "b-victim.dic"), b"old victim")
        write(os.path.join(spell_src, "c-folder", "inner.dic"), b"inner")
        write(os.path.join(spell_src, "d-last.dic"), b"last")
        process = install.start(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = b""
        while b"a-big/big.bin" not in out:
            line = process.stdout.readline()
            if not line:
                break
            out += line
        # The program is copying a-big/big.bin now; b-victim.dic and c-folder were listed already.
        try:
            os.unlink(os.path.join(spell_src, "b-victim.dic"))
            os.rename(os.path.join(spell_src, "c-folder"), os.path.join(install.root, "c-folder"))
        except FileNotFoundError:
            pass
        rest, err = process.communicate(timeout=60)
        expect(process.returncode == 0, f"exit code {process.returncode}")
        expect(file_digest(os.path.join(spell, "a-big", "big.bin")) == update_tree.digest(big),
               "a-big/big.bin not moved")
        expect(file_digest(os.path.join(spell, "d-last.dic")) == update_tree.digest(b"last"),
               "the walk stopped after the vanished file")
        expect(file_digest(os.path.join(install.root, "c-folder", "inner.dic")) == update_tree.digest(b"inner"),
               "a file of the folder moved away was touched")
        victim = file_digest(os.path.join(spell, "b-victim.dic"))
        if victim == update_tree.digest(b"victim"):
            continue  # copied before it was removed: too late, try with a bigger first file
        expect(victim == update_tree.digest(b"old victim"), "the old version of the vanished file changed")
        expect(mentions(err, "copy(", "b-victim.dic"), "the vanished file was not reported")
        return f"vanished file reported on attempt {attempt + 1}: {err.decode(errors='replace').strip()}"
    raise Skip("could not remove the file between the listing and its copy in 3 attempts")


def special_files(install, rng):
    """A FIFO, a socket and a device that would never stop giving bytes, in the update tree: each
    is reported and left, the run never blocks, the regular files around them move."""
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    write(os.path.join(spell_src, "a-before.dic"), b"before")
    os.mkfifo(os.path.join(spell_src, "b-pipe.dic"))
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(os.path.join(spell_src, "c-socket.dic"))
    specials = ["b-pipe.dic", "c-socket.dic"]
    try:
        os.mknod(os.path.join(spell_src, "d-zero.dic"), 0o644 | stat.S_IFCHR, os.makedev(1, 5))
        specials.append("d-zero.dic")
    except OSError as error:
        print(f"note: no device node in the tree ({error})")
    write(os.path.join(spell_src, "e-after.dic"), b"after")
    try:
        code, out, err = run(install, timeout=30)
    finally:
        listener.close()
    expect(code == 0, f"exit code {code}")
    for name in ("a-before.dic", "e-after.dic"):
        expect(os.path.isfile(os.path.join(spell, name)) and not os.path.exists(os.path.join(spell_src, name)),
               f"{name} not moved")
    for name in specials:
        expect(os.path.lexists(os.path.join(spell_src, name)), f"{name} was removed from the update")
        expect(not os.path.lexists(os.path.join(spell, name)), f"{name} was copied")
        expect(mentions(err, name), f"{name} was not reported")
    return f"{len(specials)} special files reported and left"


def links_in_update_tree(install, rng):
    """Links in the update tree, to folders and files outside it, to an ancestor, to nothing and
    to themselves: none is followed, nothing outside changes, every link stays and is reported."""
    outside = os.path.join(install.root, "outside")
    write(os.path.join(outside, "folder", "precious.dic"), b"precious")
    write(os.path.join(outside, "folder", "deeper", "qorvel.ini"), b"not ours")
    write(os.path.join(outside, "file.dic"), b"outside file")
    spell_src = install.source("Spell")
    write(os.path.join(spell_src, "plain.dic"), b"plain")
    links = {
        "to-folder": os.path.join(outside, "folder"),
        "to-file.dic": os.path.join(outside, "file.dic"),
        "sub/to-parent": "..",
        "to-update": install.update,
        "to-install": install.install,
        "dangling.dic": os.path.join(install.root, "nowhere"),
        "self.dic": "self.dic",
    }
    for name, target in links.items():
        os.makedirs(os.path.dirname(os.path.join(spell_src, name)), exist_ok=True)
        os.symlink(target, os.path.join(spell_src, name))
    before = snapshot(outside)
    code, out, err = run(install, timeout=30)
    expect(code == 0, f"exit code {code}")
    expect(snapshot(outside) == before, "something outside the update tree changed")
    expect(os.path.isfile(os.path.join(install.install, "Spell", "plain.dic")), "plain.dic not moved")
    for name, target in links.items():
        path = os.path.join(spell_src, name)
        expect(os.path.islink(path) and os.readlink(path) == target, f"link {name} did not stay")
        expect(mentions(err, os.path.basename(name)), f"link {name} not reported")
    spell = os.path.join(install.install, "Spell")
    created = sorted(os.path.relpath(os.path.join(f, n), spell) for f, ds, fs in os.walk(spell) for n in fs)
    expect(created == ["plain.dic"], f"the destination got more than plain.dic: {created}")
    return f"{len(links)} links reported and left"


def links_as_destination_files(install, rng):
    """Destination files that are links (to a file outside, to nothing): the copy never writes
    through them, so nothing outside changes."""
    outside = os.path.join(install.root, "outside")
    write(os.path.join(outside, "victim.dic"), b"victim")
    spell = os.path.join(install.install, "Spell")
    os.makedirs(spell)
    os.symlink(os.path.join(outside, "victim.dic"), os.path.join(spell, "custom.dic"))
    os.symlink(os.path.join(outside, "created-through-link.dic"), os.path.join(spell, "Dangling.dic"))
    write(os.path.join(install.source("Spell"), "custom.dic"), b"new custom")
    write(os.path.join(install.source("Spell"), "dangling.dic"), b"new dangling")
    before = snapshot(outside)
    code, out, err = run(install, timeout=30)
    expect(code == 0, f"exit code {code}")
    expect(snapshot(outside) == before, "a file outside changed through a destination link")
    for name, target in (("custom.dic", "custom.dic"), ("dangling.dic", "Dangling.dic")):
        src = os.path.join(install.source("Spell"), name)
        dest = os.path.join(spell, target)
        if not os.path.exists(src):
            expect(not os.path.islink(dest), f"{name} moved, yet {target} is still a link")
            expect(file_digest(dest) == update_tree.digest(b"new " + name[:-4].encode()),
                   f"{target} does not hold the update")
        else:
            expect(mentions(err, name), f"{name} neither moved nor reported")
    return "links replaced by the update's files; their targets untouched"


def linked_source_folders(install, rng):
    """A job's source folder that is itself a link, and an update folder above a job's source
    that is a link: the walk enters neither, so nothing outside changes."""
    outside = os.path.join(install.root, "outside")
    write(os.path.join(outside, "spell", "words.dic"), b"outside words")
    write(os.path.join(outside, "appdata", "Config", "config.xml"), b"outside config")
    write(os.path.join(outside, "appdata", "HF_Files", "header.hf"), b"outside header")
    write(os.path.join(outside, "word12", "macros.dot"), b"outside macros")
    os.makedirs(install.update)
    os.symlink(os.path.join(outside, "spell"), install.source("Spell"))
    os.symlink(os.path.join(outside, "appdata"), install.source("AppData"))
    os.makedirs(install.source("Macro"))
    os.symlink(os.path.join(outside, "word12"), install.source("Macro/Word12"))
    write(os.path.join(install.source("Templates"), "normal.dot"), b"template")
    before = snapshot(outside)
    code, out, err = run(install, timeout=30)
    expect(code == 0, f"exit code {code}")
    expect(snapshot(outside) == before, "files outside the update tree were moved")
    expect(os.path.isfile(os.path.join(install.install, "Templates", "normal.dot")), "other jobs did not run")
    for name in ("Spell", "Word12", "AppData"):
        expect(mentions(err, name), f"the linked folder {name} was not reported")
    return "linked source folders left and reported"


ODD_NAMES = [
    b"new\nline.dic", b"carriage\rreturn.dic", b"back\\slash.dic", b"tab\there.dic",
    b"ctl\x01\x1b\x7f.dic", b" lead and trail ", b"...", b"caf\xe9.dic", b"caf\xc3\xa9.dic",
    b"UPPER\xe9.DIC", b"\xff\xfe.bin", b"\xed\xa0\x80cesu.dic", b"\xc0\xafoverlong.dic",
    b"\xf4\x90\x80\x80beyond.dic", b"emoji\xf0\x9f\x98\x80.dic", b"a" * 251 + b".dic",
    "é".encode() * 127 + b"x", b"x" * 255, b"quote\"and'star*?.dic", b"-dash.dic",
]


def odd_names(install, rng):
    """Every odd name Linux allows: each file is moved under its own (folded) name, its line shows
    its own bytes, and no file lands on another's name; but a name holding a control character
    (which Windows allows in no name; a line break would split the lines) stays in the update,
    named on stderr with each line break shown as "?"."""
    spell_src = os.fsencode(install.source("Spell"))
    spell = os.fsencode(os.path.join(install.install, "Spell"))
    # An existing file whose name is the UTF-8 form of the Latin-1 name must not be replaced.
    write(os.path.join(spell, b"caf\xc3\xa9.dic"), b"old utf-8 cafe")
    expected = {}
    for i, name in enumerate(ODD_NAMES):
        data = f"content {i}".encode()
        write(os.path.join(spell_src, name), data)
        expected[fold(name)] = data
    code, out, err = run(install, timeout=30)
    expect(code == 0, f"exit code {code}")
    found = {}
    for folder, dirs, files in os.walk(spell):
        for n in files:
            found[os.path.relpath(os.path.join(folder, n), spell)] = open(os.path.join(folder, n), "rb").read()
    for name in ODD_NAMES:
        src = os.path.join(spell_src, name)
        target = fold(name)
        control = any(0 < byte < 0x20 for byte in name)
        expect(os.path.lexists(src) == control or (os.path.lexists(src) and mentions(err, name)),
               f"{name!r} " + ("left the update" if control else "neither moved nor reported"))
        if os.path.lexists(src):
            shown = bytes(b"?"[0] if 0 < byte < 0x20 else byte for byte in name)
            expect(mentions(err, shown), f"{name!r} stayed without a line")
            continue
        expect(found.get(target) == expected[target], f"{name!r} did not arrive as {target!r}")
        expect(b"Moving: " + spell + b"/" + target + b"\r\n" in out, f"no line with the bytes of {name!r}")
    extra = set(found) - set(expected)
    expect(not extra, f"unexpected destination files: {extra}")
    # The UTF-8 name holds its own update or its old content, never the Latin-1 file's.
    expect(found.get(b"caf\xc3\xa9.dic") in (b"old utf-8 cafe", expected[b"caf\xc3\xa9.dic"]),
           "the UTF-8 name was overwritten by another file")
    kept = sum(1 for name in ODD_NAMES if os.path.lexists(os.path.join(spell_src, name)))
    return (f"{len(ODD_NAMES) - kept} odd names moved under their own names, {kept} with a control "
            f"character kept with their lines")


LEVEL_NAME = "d" * 200


def deep_tree(install, rng):
    """An update tree deeper than the longest path the OS takes (4,096 bytes): what can be moved
    is, the rest stays and is reported, nothing is lost and the run ends."""
    levels = 24
    spell_src = install.source("Spell")
    os.makedirs(spell_src)
    # Such paths cannot be given whole to any call: make and read them level by level.
    folder = os.open(spell_src, os.O_RDONLY)
    try:
        for level in range(levels):
            os.mkdir(LEVEL_NAME, dir_fd=folder)
            inner = os.open(LEVEL_NAME, os.O_RDONLY, dir_fd=folder)
            os.close(folder)
            folder = inner
            fd = os.open("file.dic", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=folder)
            os.write(fd, f"level {level}".encode())
            os.close(fd)
    finally:
        os.close(folder)
    code, out, err = run(install, timeout=60)
    expect(code == 0, f"exit code {code}")

    def content(fd):
        try:
            f = os.open("file.dic", os.O_RDONLY, dir_fd=fd)
        except FileNotFoundError:
            return None
        data = os.read(f, 100)
        os.close(f)
        return data

    src = os.open(spell_src, os.O_RDONLY)
    dest = os.open(os.path.join(install.install, "Spell"), os.O_RDONLY)
    arrived = 0
    try:
        for level in range(levels):
            want = f"level {level}".encode()
            src_next = os.open(LEVEL_NAME, os.O_RDONLY, dir_fd=src)
            os.close(src)
            src = src_next
            in_dest = None
            if dest is not None:
                try:
                    dest_next = os.open(LEVEL_NAME, os.O_RDONLY, dir_fd=dest)
                except FileNotFoundError:
                    dest_next = None
                os.close(dest)
                dest = dest_next
                in_dest = content(dest) if dest is not None else None
            in_src = content(src)
            expect(in_src == want or in_dest == want, f"level {level}: the file is in neither tree")
            if in_src is not None:
                expect(in_src == want, f"level {level}: the update file changed")
            else:
                arrived += 1
    finally:
        os.close(src)
        if dest is not None:
            os.close(dest)
    expect(arrived == levels or err, "files were left without a report")
    return f"{arrived} of {levels} levels moved, the rest reported"


def point_destination(install, key, folder):
    """Rewrites the settings file so that `key` of [SETTINGS] names `folder`."""
    with open(install.settings_file, "r", newline="") as f:
        lines = f.read().split("\r\n")
    lines = [f"{key}={folder}" if line.startswith(key + "=") else line for line in lines]
    with open(install.settings_file, "w", newline="") as f:
        f.write("\r\n".join(lines))


def tree_contents(root):
    """Every file's content under `root`, as a sorted list, and the deepest level seen. Walks by
    descriptors and without recursion, so trees deeper than a path can reach are read too."""
    found, deepest = [], 0
    stack = [(os.open(root, os.O_RDONLY | os.O_DIRECTORY), 0)]
    while stack:
        fd, level = stack.pop()
        deepest = max(deepest, level)
        for entry in os.scandir(fd):
            if entry.is_dir(follow_symlinks=False):
                stack.append((os.open(entry.name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd), level + 1))
            elif entry.is_file(follow_symlinks=False):
                f = os.open(entry.name, os.O_RDONLY, dir_fd=fd)
                found.append(os.read(f, 1 << 20))
                os.close(f)
        os.close(fd)
    return sorted(found), deepest


def destination_is_source(install, rng):
    """A settings file that names a job's own update folder as its destination: every copy would
    be onto itself, so each fails, is reported, and no file is truncated or removed."""
    source = install.source("AppData/FormatTemplates")
    files = {"Letter.dot": b"letter", "forms/a.dot": b"a", "forms/B.DOT": b"b", "empty.dot": b""}
    for name, data in files.items():
        write(os.path.join(source, name), data)
    # Folded names exist here only under their own case: the copy must find the same file.
    point_destination(install, "FormatWizardPath", source)
    code, out, err = run(install, timeout=30)
    expect(code == 0, f"exit code {code}")
    for name, data in files.items():
        expect(file_digest(os.path.join(source, name)) == update_tree.digest(data), f"{name} lost or changed")
        expect(mentions(err, os.path.basename(name)), f"{name}: the failed copy was not reported")
    return f"{len(files)} copies onto themselves refused and reported"


def destination_inside_source(install, rng):
    """A destination inside the job's own update folder: every level the walk creates there is
    listed again, so the tree grows until paths get too long. The run must still end and every
    file must still exist somewhere, whole."""
    source = install.source("AppData/TextMerge")
    files = {"merge.txt": b"merge", "deep/data.csv": b"data", "deep/er/x.txt": b"x"}
    for name, data in files.items():
        write(os.path.join(source, name), data)
    # Long names make the paths too long after a few dozen levels, not a thousand.
    point_destination(install, "ExchangePath", os.path.join(source, "s" * 200))
    code, out, err = run(install, timeout=120)
    expect(code == 0, f"exit code {code}")
    contents, depth = tree_contents(source)
    expect(set(contents) == set(files.values()), "a file was lost")
    # Deep down a copy may succeed where removing its source fails: then both stay, reported.
    expect(len(contents) == len(files) or mentions(err, "remove("), "a file was doubled silently")
    return f"the run ended; all {len(files)} files whole, the tree {depth} levels deep"


def failing_disk(install, rng):
    """A disk that fails under the destination while another process flushes it: ext4 on a loop
    device whose backing file lies on a tmpfs too small for it, so write-back ends in I/O errors,
    and `sync -f` on it every 10 ms, which takes those errors for itself unless the program's own
    check still sees them. After each round the disk is mounted anew, so what counts is what
    reached it: every file removed from the update must be there whole; every other file stays in
    the update, with a line on stderr."""
    for tool in ("losetup", "mkfs.ext4", "sync"):
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is not installed")
    probe = subprocess.run(["losetup", "-f"], capture_output=True)
    if probe.returncode != 0:
        raise Skip(f"no loop device here: {probe.stderr.decode().strip()}")
    rounds = int(os.environ.get("APPLY_UPDATE_FAILING_DISK_ROUNDS", "8"))
    install.remove()
    totals = {"files": 0, "moved": 0, "kept": 0, "lost": 0, "rounds with loss": 0}
    for round_ in range(rounds):
        install = new_install()
        backing = os.path.join(install.root, "backing")
        spell = os.path.join(install.install, "Spell")
        os.makedirs(backing)
        os.makedirs(spell)
        mount("-t", "tmpfs", "-o", "size=24m", "tmpfs", backing)
        device = None
        syncer = None
        try:
            image = os.path.join(backing, "disk.img")
            with open(image, "wb") as f:
                f.truncate(96 << 20)
            subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,nodiscard", "-O", "^has_journal",
                            image], check=True, capture_output=True)
            device = subprocess.run(["losetup", "-f", "--show", image], check=True,
                                    capture_output=True).stdout.decode().strip()
            mount("-o", "errors=continue", device, spell)
            files = []
            for i in range(48):
                name = f"w{i:02}.dic"
                new = rng.randbytes(rng.randint(256 << 10, 1 << 20))
                old = None
                if i % 4 == 0:
                    data = rng.randbytes(1000)
                    write(os.path.join(spell, name), data)
                    old = update_tree.digest(data)
                write(os.path.join(install.source("Spell"), name), new)
                files.append((os.path.join(install.source("Spell"), name), os.path.join(spell, name),
                              update_tree.digest(new), old))
            subprocess.run(["sync", "-f", spell], check=True)
            syncer = subprocess.Popen(["sh", "-c", f'while :; do sync -f "$0" 2>/dev/null; sleep 0.01; done',
                                       spell])
            code, out, err = run(install, timeout=120)
            syncer.kill()
            syncer.wait()
            syncer = None
            expect(code == 0, f"exit code {code}")
            # What the disk holds, not what the page cache kept.
            unmount(spell)
            remounted = subprocess.run(["mount", device, spell], capture_output=True).returncode == 0
            lost = []
            for src, dest, new, old in files:
                totals["files"] += 1
                src_now = file_digest(src)
                dest_now = file_digest(dest) if remounted else None
                if src_now is None:
                    if dest_now == new:
                        totals["moved"] += 1
                    else:
                        lost.append(os.path.basename(src))
                    continue
                totals["kept"] += 1
                expect(src_now == new, f"update file changed: {src}")
                expect(reported(err, src, dest), f"kept in the update without a line on stderr: {src}")
            if lost:
                totals["lost"] += len(lost)
                totals["rounds with loss"] += 1
                print(f"  round {round_ + 1}: {len(lost)} files lost: {' '.join(lost)}; stderr: "
                      f"{err.decode(errors='replace')[:300]!r}", flush=True)
        finally:
            if syncer is not None:
                syncer.kill()
                syncer.wait()
            unmount(spell)
            if device:
                subprocess.run(["losetup", "-d", device], capture_output=True)
            unmount(backing)
            install.remove()
    summary = ", ".join(f"{k}: {v}" for k, v in totals.items())
    expect(totals["lost"] == 0, f"{rounds} rounds: {summary}")
    expect(totals["kept"] > 0, f"the disk never failed in {rounds} rounds: {summary}")
    return f"{rounds} rounds: {summary}"


def on_loop_image(install, mkfs, size, options, scenario):
    """Runs `scenario(inner install)` with a whole install on a fresh file system: made by the
    command `mkfs` (the image's path appended) on an image of `size` bytes, mounted with `options`
    at install.root/disk on a loop device. Returns what the scenario returns."""
    for tool in ("losetup", mkfs[0]):
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is not installed")
    image = os.path.join(install.root, "disk.img")
    with open(image, "wb") as f:
        f.truncate(size)
    subprocess.run(mkfs + [image], check=True, capture_output=True)
    probe = subprocess.run(["losetup", "-f", "--show", image], capture_output=True)
    if probe.returncode != 0:
        raise Skip(f"no loop device here: {probe.stderr.decode().strip()}")
    device = probe.stdout.decode().strip()
    disk = os.path.join(install.root, "disk")
    os.makedirs(disk)
    inner = None
    try:
        mount("-o", options, device, disk)
        inner = update_tree.Install(PROGRAM, root=os.path.join(disk, "root"))
        return scenario(inner)
    finally:
        if inner is not None:
            inner.remove()
        unmount(disk)
        subprocess.run(["losetup", "-d", device], capture_output=True)


def moved_in_place(inner, job, files, check):
    """Runs the install `inner` whose job `job` brings `files` ({relative name: data}): each must
    arrive and leave the update, with nothing on stderr, and pass `check(name, destination)`."""
    source, destination = inner.source(job), inner.destinations[job]
    for rel, data in files.items():
        write(os.path.join(source, rel), data)
    code, out, err = inner.run()
    expect(code == 0, f"exit code {code}")
    expect(err == b"", f"stderr: {err!r}")
    for rel, data in files.items():
        dest = os.path.join(destination, rel)
        expect(file_digest(dest) == update_tree.digest(data), f"{rel} did not arrive")
        expect(not os.path.exists(os.path.join(source, rel)), f"{rel} stayed in the update")
        check(rel, dest)


def grpid_destination(install, rng):
    """A whole install on a file system mounted with `grpid`, where every new file takes its
    folder's group, set-group-id bit or not: each file must arrive with the group its copy would
    have, the destination folder's, whether it was renamed or copied (one with a second link)."""
    def scenario(inner):
        spell = os.path.join(inner.install, "Spell")
        os.makedirs(spell)
        os.chown(spell, os.geteuid(), 65534)
        os.chmod(spell, 0o755)
        files = {"plain.dic": rng.randbytes(3000), "linked.dic": rng.randbytes(3000),
                 "Sub/deeper.dic": rng.randbytes(100)}
        write(os.path.join(inner.source("Spell"), "linked.dic"), files["linked.dic"])
        os.link(os.path.join(inner.source("Spell"), "linked.dic"), os.path.join(inner.root, "linked"))

        def folder_group(rel, dest):
            group = os.stat(dest).st_gid
            expect(group == 65534, f"{rel} arrived with group {group}, its copy's would be 65534")
        moved_in_place(inner, "Spell", files, folder_group)
        return f"{len(files)} files, each with the folder's group"
    return on_loop_image(install, ["mkfs.ext4", "-q", "-F"], 64 << 20, "grpid", scenario)


def project_destination(install, rng):
    """A destination folder whose new files join its project (XFS, `chattr +P -p 42`, as set up
    for a per-folder quota): the file system refuses to rename a file of another project into it,
    so each file must be copied there, joining the project, and leave the update; before, every
    file stayed with `copy(...): Invalid cross-device link`, on every run."""
    if shutil.which("chattr") is None or shutil.which("lsattr") is None:
        raise Skip("chattr is not installed")

    def scenario(inner):
        spell = os.path.join(inner.install, "Spell")
        os.makedirs(spell)
        subprocess.run(["chattr", "+P", "-p", "42", spell], check=True, capture_output=True)
        write(os.path.join(spell, "old.dic"), b"old")
        files = {"old.dic": rng.randbytes(3000), "new.dic": rng.randbytes(100)}

        def in_project(rel, dest):
            shown = subprocess.run(["lsattr", "-p", dest], capture_output=True).stdout.split()
            expect(shown[:1] == [b"42"], f"{rel} arrived outside the folder's project: {shown}")
        moved_in_place(inner, "Spell", files, in_project)
        return f"{len(files)} files, each in the folder's project"
    return on_loop_image(install, ["mkfs.xfs", "-q", "-f"], 320 << 20, "rw", scenario)


def whole_second_writer(install, rng):
    """An install on ext4 with 128-byte inodes, whose change times are cut to the whole second.
    Another process overwrites an update file right after the run's flush of the file system and
    before the run looks at it; then the power goes (a shutdown of the file system that writes
    nothing more). The file's new data reached the disk only if a flush came after the write: the
    file must be in the update, or at its destination with its new content, never at its
    destination with the content from before the write (the new data lost, the update's copy gone).
    The write's change time, cut to the second, looks older than the run's reading of the clock
    before its flush; it must not pass for a write made before that flush."""
    if SHIM is None or not os.path.exists(SHIM):
        raise Skip("the fault shim is not built")
    if shutil.which("xfs_io") is None:
        raise Skip("xfs_io is not installed")
    first, second = b"FIRST version of the dictionary!", b"SECOND version of the dictionary"

    def scenario(inner):
        source = inner.source("Spell")
        small = os.path.join(source, "words.dic")
        write(small, first)
        dest = os.path.join(inner.destinations["Spell"], "words.dic")
        env = {"LD_PRELOAD": SHIM, "APPLY_UPDATE_FAULT_REWRITE": small,
               "APPLY_UPDATE_FAULT_REWRITE_WITH": second.decode(),
               # The shim comes before the sanitizers' runtime; they work all the same.
               "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                      "verify_asan_link_order=0"]))}
        code, out, err = inner.run(env=env)
        expect(code == 0, f"exit code {code}, stderr {err!r}")
        disk = os.path.dirname(inner.root)
        cut = subprocess.run(["xfs_io", "-x", "-c", "shutdown", disk], capture_output=True)
        if cut.returncode != 0:
            raise Skip(f"the file system cannot be shut down: {cut.stderr.decode().strip()}")
        device = subprocess.run(["findmnt", "-n", "-o", "SOURCE", disk], capture_output=True,
                                check=True).stdout.decode().strip()
        unmount(disk)
        mount("-o", "noauto_da_alloc", device, disk)
        at_dest, in_update = file_digest(dest), file_digest(small)
        expect(at_dest != update_tree.digest(first) or in_update is not None,
               "the file was renamed with its data from before the write: the write is lost")
        expect(at_dest == update_tree.digest(second) or in_update is not None,
               f"the file is neither in the update nor at its destination with its new content")
        return "after the cut: " + ("at its destination, new content" if in_update is None
                                    else "still in the update")
    return on_loop_image(install, ["mkfs.ext4", "-q", "-F", "-I", "128"], 64 << 20,
                         "noauto_da_alloc", scenario)


# ---- Edges: files that change, folders swapped, names that look alike, two runs ----------------

def dry_run(install, timeout=60):
    """The program run with --dry-run to its end: (exit code, stdout bytes, stderr bytes)."""
    done = subprocess.run(install.command() + ["--dry-run"], cwd=install.root,
                          env=install.environment(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def expect_foreseen(dry, real):
    """A dry run before a run foresaw it: the same exit code and the same lines on both streams."""
    expect(dry == real, f"the dry run did not foresee the run: exit {dry[0]}, stderr {dry[2]!r}; "
           f"the run's exit {real[0]}, stderr {real[2]!r}")


def stopped_within_copy(process, folder, size):
    """Stops `process` (SIGSTOP, waited for) and tells whether it stands within the copy of a file
    of `size` bytes into `folder`: a temporary file of its own is there, still shorter. The line
    of a large file is written just before its copy starts, but a busy machine can keep the test
    from stopping the program until the copy is over; the caller then lets it go on
    (SIGCONT) and tries again."""
    process.send_signal(signal.SIGSTOP)
    for _ in range(10000):
        try:
            with open(f"/proc/{process.pid}/stat", "rb") as stat:
                state = stat.read().rsplit(b")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return False
        if state in (b"T", b"t", b"Z", b"X"):
            break
        time.sleep(0.001)
    if state not in (b"T", b"t"):
        return False
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return False
    for name in names:
        try:
            if is_temporary(name) and os.lstat(os.path.join(folder, name)).st_size < size:
                return True
        except FileNotFoundError:
            pass
    return False


# How often a scenario that needs the program stopped within a copy starts it again.
STOP_ATTEMPTS = 4


def read_until(process, marker):
    """Reads the program's standard output until a line holds `marker`; returns what was read."""
    out = b""
    while marker not in out:
        line = process.stdout.readline()
        if not line:
            break
        out += line
    return out


def changing_source(install, rng):
    """A file still being written while the program copies it (a download still arriving: 1 MiB
    appended every 5 ms until the run ends). It must not be installed short and then removed:
    either its whole final content arrives, or it stays in the update, whole, with a line on
    stderr, and the destination keeps its old version."""
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    src, dest = os.path.join(spell_src, "a-growing.bin"), os.path.join(spell, "a-growing.bin")
    first = rng.randbytes(32 << 20)
    write(src, first)
    write(dest, b"old growing")
    write(os.path.join(spell_src, "b-after.dic"), b"after")
    # A second link keeps it from being moved by a rename, which would make it the installed file
    # at once, before the writer that comes after its line opens the name (a new file then).
    os.link(src, os.path.join(install.update, "a-growing-link"))
    whole = hashlib.blake2b(first, digest_size=16)
    chunk = rng.randbytes(1 << 20)
    appended = 0
    process = install.start(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    read_until(process, b"a-growing.bin")
    with open(src, "ab", buffering=0) as growing:
        while process.poll() is None and appended < 400:
            growing.write(chunk)
            whole.update(chunk)
            appended += 1
            time.sleep(0.005)
    rest, err = process.communicate(timeout=60)
    expect(process.returncode == 0, f"exit code {process.returncode}")
    size = len(first) + appended * len(chunk)
    if file_digest(src) is None:
        got = os.path.getsize(dest) if os.path.exists(dest) else 0
        expect(file_digest(dest) == whole.digest(),
               f"installed short and removed: {got} of {size} bytes at the destination, the rest is gone")
        return f"the whole {size >> 20} MiB arrived"
    expect(file_digest(src) == whole.digest(), "the growing file changed in the update")
    expect(file_digest(dest) == update_tree.digest(b"old growing"), "a short copy was put in place")
    expect(mentions(err, "a-growing.bin"), "the changed file was kept without a line on stderr")
    return f"kept and reported ({size >> 20} MiB, {appended} appends while the run lasted)"


def swapped_source_folder(install, rng):
    """A source folder swapped for a link to an outside folder while its files are copied. The
    removals that follow must only ever remove the very files that were copied, from the folder
    that was listed: nothing outside changes, nothing is lost."""
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    sub = os.path.join(spell_src, "sub")
    moved_away = os.path.join(install.update, "moved-away")  # on the update's file system
    outside = os.path.join(install.root, "outside")
    names = {"a-victim.dic": b"victim", "b-other.dic": b"other", "c-big.bin": rng.randbytes(96 << 20)}
    for name, data in names.items():
        write(os.path.join(sub, name), data)
        write(os.path.join(outside, name), b"outside " + name.encode())
    # A second link keeps the big file from being moved by a rename: while it is copied, the
    # other two wait in the batch, to be renamed or removed through the folder swapped away.
    os.link(os.path.join(sub, "c-big.bin"), os.path.join(install.update, "c-big-link"))
    before = snapshot(outside)
    process = install.start(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    read_until(process, b"c-big.bin")
    # The program is copying c-big.bin now; the other two are copied, their removals still due.
    os.rename(sub, moved_away)
    os.symlink(outside, sub)
    rest, err = process.communicate(timeout=60)
    expect(process.returncode == 0, f"exit code {process.returncode}")
    expect(snapshot(outside) == before, "a file outside the update tree was removed or changed")
    for name, data in names.items():
        left = file_digest(os.path.join(moved_away, name))
        arrived = file_digest(os.path.join(spell, "sub", name))
        expect(left == update_tree.digest(data) or arrived == update_tree.digest(data), f"{name} lost")
        if left is not None:
            expect(left == update_tree.digest(data), f"{name} changed in the folder moved away")
    return "nothing outside removed; every file in the moved folder or in place"


def nonblocking_output(install, rng):
    """A host that reads the program's streams a byte at a time from one pipe of a page, whose
    end it made non-blocking before starting the program (the program gets that flag with the
    pipe). A write the full pipe refuses for now (EAGAIN) must wait for room: every file arrives
    with its "Moving: " line, and every folder a file stands in for gets its line on stderr."""
    import fcntl
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    names = [f"folder{i % 8}/a-word-list-with-a-rather-long-name-{i:04d}.dic" for i in range(600)]
    for name in names:
        write(os.path.join(spell_src, name), name.encode())
    blocked = [f"blocked{i:03d}" for i in range(100)]
    for name in blocked:
        write(os.path.join(spell_src, name, "kept.dic"), b"kept")
        write(os.path.join(spell, name), b"a file where the update has a folder")
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) | os.O_NONBLOCK)
    try:
        process = install.start(stdout=write_end, stderr=write_end)
    finally:
        os.close(write_end)
    received = bytearray()
    with os.fdopen(read_end, "rb", buffering=0) as pipe:
        while byte := pipe.read(1):
            received += byte
    code = process.wait(timeout=120)
    lines = bytes(received).replace(b"\r\n", b"\n").split(b"\n")
    expect(code == 0, f"exit code {code}")
    for name in names:
        moved = os.path.join(spell, name)
        expect(file_digest(moved) == update_tree.digest(name.encode())
               and not os.path.exists(os.path.join(spell_src, name)), f"{name} not moved")
        expect(b"Moving: " + os.fsencode(moved) in lines, f"no Moving line for {name}")
    for name in blocked:
        expect(file_digest(os.path.join(spell_src, name, "kept.dic")) is not None,
               f"{name}/kept.dic left the update")
        expect(mentions(bytes(received), os.path.join(spell, name)), f"no line for {name}")
    return f"{len(received)} bytes through a non-blocking pipe of a page, none lost"


def update_file_named_like_lock(install, rng):
    """An update file for the program folder that bears the name of the run's own lock file there
    (.apply-update.lock on Linux): moved, it would take the held lock's place and go with it at
    the end of the run. It stays in the update with its line; the rest of the job is moved."""
    exec_src = install.source("Exec/x86")
    name = ".apply-update.lock"
    write(os.path.join(exec_src, name), b"an update file")
    write(os.path.join(exec_src, "other.dll"), b"dll")
    code, out, err = run(install)
    expect(code == 0, f"exit code {code}, stderr {err!r}")
    expect(file_digest(os.path.join(exec_src, name)) == update_tree.digest(b"an update file"),
           f"{name} left the update")
    expect(mentions(err, exec_src, name, "the run's lock file"), f"{name} stayed without its line: {err!r}")
    expect(not os.path.lexists(os.path.join(install.install, name)), f"the run left {name} behind")
    expect(file_digest(os.path.join(install.install, "other.dll")) == update_tree.digest(b"dll"),
           "other.dll not moved")
    dry = dry_run(install)
    expect(mentions(dry[2], exec_src, name, "the run's lock file"), "a dry run does not foresee its line")
    return "stayed with its line, foreseen by a dry run"


def case_twin_destinations_foreseen(install, rng):
    """An update that brings a file A/x.dot and a folder a/x.dot. Where the destination holds two
    folders differing only in case (A and a, made by another program), the run finds each by its
    exact name first: the file goes into A and the folder into a, with no line. Where it holds
    neither, the run makes one folder for both names, and the folder made there stands in the
    waiting file's way: the file stays with its line. A dry run before the run foresees both."""
    rows = [  # (job, destination folders made before, the file arrives, the file's line)
        ("Templates", ["A", "a"], True, None),
        ("Orvanta", [], False, "Is a directory"),
    ]
    for job, made, arrives, line in rows:
        src, dest = install.source(job), install.destinations[job]
        for name in made:
            os.makedirs(os.path.join(dest, name))
        write(os.path.join(src, "A", "x.dot"), b"a file")
        write(os.path.join(src, "a", "x.dot", "inner.dat"), b"inner")
    dry = dry_run(install)
    code, out, err = run(install)
    expect(code == 0, f"exit {code}, stderr {err!r}")
    expect_foreseen(dry, (code, out, err))
    for job, made, arrives, line in rows:
        src, dest = install.source(job), install.destinations[job]
        placed = file_digest(os.path.join(dest, "A", "x.dot")) == update_tree.digest(b"a file")
        expect(placed == arrives, f"{job}: A/x.dot " + ("did not arrive" if arrives else "arrived"))
        expect(mentions(err, os.path.join(dest, "A", "x.dot"), line) if line
               else not mentions(err, dest), f"{job}: stderr {err!r}")
        inner = os.path.join(dest, "a" if "a" in made else "A", "x.dot", "inner.dat")
        expect(file_digest(inner) == update_tree.digest(b"inner"), f"{job}: {inner} did not arrive")
    return "twins on disk each took their own, one made folder stood in the file's way; foreseen"


def dotless_settings_name(install, rng):
    """An update file named like the settings file but for a dotless i (qorvel.\u0131n\u0131, as a
    Turkish keyboard types it) and one with a long s: the settings file is never replaced, and
    each file is either moved under its own name or left whole."""
    config = install.source("AppData/Config")
    settings_before = file_digest(install.settings_file)
    names = ["qorvel.\u0131n\u0131", "QORVEL.\u0130NI", "qorvel.\u0131ni", "\u017fettings.ini"]
    for name in names:
        write(os.path.join(config, name), f"not the settings: {name}".encode())
    code, out, err = run(install, timeout=30)
    expect(code == 0, f"exit code {code}")
    expect(file_digest(install.settings_file) == settings_before, "the settings file was replaced")
    for name in names:
        data = update_tree.digest(f"not the settings: {name}".encode())
        here = file_digest(os.path.join(config, name))
        there = file_digest(os.path.join(install.settings_folder, os.fsdecode(fold(name))))
        expect(here == data or there == data, f"{name} lost")
    return "the settings file stayed as it was"


def look_alike_temporary(install, rng):
    """Users' files named like the program's temporary files (.apply-update-notes.tmp) in a
    destination folder, in the update, and in folders above destinations that the program lists
    only to match a path's case: none is ever removed or changed."""
    # The Word template folder exists as Word/Templates; the settings name it word/templates, so the
    # program lists the folders above it to find it.
    os.rename(os.path.join(install.root, "word"), os.path.join(install.root, "Word"))
    os.rename(os.path.join(install.root, "Word", "templates"), os.path.join(install.root, "Word", "Templates"))
    keep = []
    for name in (".apply-update-notes.tmp", "~apply-update-notes.tmp"):
        keep += [os.path.join(install.root, name), os.path.join(install.root, "Word", name),
                 os.path.join(install.root, "Word", "Templates", name),
                 os.path.join(install.install, "Spell", name), os.path.join(install.install, name),
                 os.path.join(install.settings_folder, name)]
    # Named as the program once named its own, but in a folder no job works in.
    keep += [os.path.join(install.root, ".apply-update-1-1.tmp"), os.path.join(install.root, "~apply-update-1-1.tmp")]
    for path in keep:
        write(path, b"my notes: " + path.encode())
    write(os.path.join(install.source("Macro/Word12"), "macros.dot"), b"macros")
    write(os.path.join(install.source("Spell"), "words.dic"), b"words")
    name = ".apply-update-notes.tmp"
    in_update = os.path.join(install.source("Templates"), name)
    write(in_update, b"notes in the update")
    code, out, err = run(install, timeout=30)
    expect(code == 0, f"exit code {code}")
    expect(file_digest(os.path.join(install.root, "Word", "Templates", "macros.dot")) == update_tree.digest(b"macros"),
           "macros.dot did not arrive")
    for path in keep:
        expect(file_digest(path) == update_tree.digest(b"my notes: " + path.encode()), f"removed or changed: {path}")
    expect(file_digest(in_update) == update_tree.digest(b"notes in the update")
           or file_digest(os.path.join(install.install, "Templates", name)) == update_tree.digest(b"notes in the update"),
           "the update's own look-alike file was lost")
    return f"{len(keep)} look-alike files kept"


def leftover_beside_new_folder(install, rng):
    """A killed run's temporary file in a destination folder whose update brings a new sub-folder
    that sorts before the folder's files (a-new/ before b.dat): the sub-folder is looked up first,
    listing the folder only to match its case, and the leftover must still be removed when the
    folder's files are put in place; the user's own look-alike file stays."""
    spell, source = os.path.join(install.install, "Spell"), install.source("Spell")
    leftover = os.path.join(spell, ".apply-update-" + "0123456789abcdef" * 2 + ".tmp")
    mine = os.path.join(spell, ".apply-update-notes.tmp")
    write(leftover, b"half a copy")
    write(mine, b"my notes")
    write(os.path.join(source, "a-new", "f.dat"), b"f")
    write(os.path.join(source, "b.dat"), b"b")
    code, out, err = run(install, timeout=30)
    expect(code == 0, f"exit code {code}")
    expect(not err, f"stderr: {err!r}")
    expect(file_digest(os.path.join(spell, "a-new", "f.dat")) == update_tree.digest(b"f"), "f.dat did not arrive")
    expect(file_digest(os.path.join(spell, "b.dat")) == update_tree.digest(b"b"), "b.dat did not arrive")
    expect(not os.path.exists(leftover), "the killed run's temporary file was left in place")
    expect(file_digest(mine) == update_tree.digest(b"my notes"), "the user's look-alike file was touched")
    return "the leftover removed, the look-alike kept"


def folders_left_behind(install, rng):
    """An update of many folders, so that the run lets go, batch after batch, of what it kept for
    the folders it has walked. A destination folder walked a second time after that (update
    folders LATE/ and Late/ side by side, the second holding 300 sub-folders between its files)
    must neither sweep away the copies still waiting there nor lose its names (y.dat replaces
    Y.DAT, which keeps its name), and the leftovers of a killed run there and in a folder walked last must go; every file arrives
    once, and no temporary file stays."""
    source, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    leftover = ".apply-update-" + "0123456789abcdef" * 2 + ".tmp"
    files = {os.path.join("LATE", "a.dat"): b"a", os.path.join("Late", "b.dat"): b"b",
             os.path.join("Late", "y.dat"): b"new y", os.path.join("zz-last", "z.dat"): b"z"}
    for n in range(300):
        files[os.path.join("Late", f"w{n:03}", "x.dat")] = rng.randbytes(rng.randint(0, 2048))
    for rel, data in files.items():
        write(os.path.join(source, rel), data)
    write(os.path.join(spell, "Late", "Y.DAT"), b"old y")
    for folder in ("Late", "zz-last"):
        write(os.path.join(spell, folder, leftover), b"half a copy")
    code, out, err = run(install, timeout=120)
    expect(code == 0, f"exit code {code}")
    expect(not err, f"stderr: {err!r}")
    arrived = {"a.dat": "a.dat", "y.dat": "Y.DAT"}
    for rel, data in files.items():
        folder, name = os.path.split(rel)
        if folder in ("LATE", "Late"):
            folder = "Late"
        at = os.path.join(spell, folder, arrived.get(name, name))
        expect(file_digest(at) == update_tree.digest(data), f"{rel} did not arrive at {at}")
        expect(not os.path.exists(os.path.join(source, rel)), f"{rel} stayed in the update")
    names = os.listdir(os.path.join(spell, "Late"))
    expect("y.dat" not in names, "y.dat was put beside Y.DAT instead of replacing it")
    temporaries = [os.path.join(where, name) for where, _, found in os.walk(spell) for name in found
                   if is_temporary(name)]
    expect(not temporaries, f"temporary files left: {temporaries[:3]}")
    return f"{len(files)} files, each once; Y.DAT kept its name; both leftovers removed"


def few_descriptors(install, rng):
    """The program started with a low limit of open files (ulimit -n 64, 128 or 256, as some
    service managers set it) on an update of 300 folders and one 20 levels deep: the folders it
    holds open must leave it descriptors to copy and flush with, so every file still moves."""
    import resource
    limits = [64, 128, 256]
    for limit in limits:
        if limit != limits[0]:
            install = new_install()
        try:
            files = {}
            deep = ""
            for n in range(20):
                deep = os.path.join(deep, f"d{n}")
                files[os.path.join(deep, f"f{n}.dat")] = f"deep {n}".encode()
            for n in range(300):
                files[os.path.join(f"w{n:03}", "x.dat")] = rng.randbytes(rng.randint(0, 4096))
            source, spell = install.source("Spell"), os.path.join(install.install, "Spell")
            for rel, data in files.items():
                write(os.path.join(source, rel), data)

            def lower_limit(limit=limit):
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            done = subprocess.run(install.command(), cwd=install.root, env=install.environment(),
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                  preexec_fn=lower_limit)
            lines = done.stderr.decode(errors="replace").splitlines()
            expect(done.returncode == 0, f"ulimit -n {limit}: exit code {done.returncode}")
            expect(not lines, f"ulimit -n {limit}: {len(lines)} lines on stderr, the first: {lines[0] if lines else ''}")
            for rel, data in files.items():
                expect(file_digest(os.path.join(spell, rel)) == update_tree.digest(data),
                       f"ulimit -n {limit}: {rel} did not arrive")
                expect(not os.path.exists(os.path.join(source, rel)), f"ulimit -n {limit}: {rel} stayed")
        finally:
            if limit != limits[0]:
                install.remove()
    return f"{len(files)} files moved under each of the limits {limits}"


# How the two runs of double_start are started: who runs each, and the program folder's mode (None:
# as made). A folder its user may write and enter but not read (0300) cannot be opened to be locked.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
DOUBLE_STARTS = [
    # (what, rounds, runs' command prefixes, program folder's mode)
    ("two runs", 3, ([], []), None),
    ("two runs of an unprivileged user, program folder not readable", 1, (NOBODY, NOBODY), 0o300),
    ("a run of root and one of an unprivileged user, program folder not readable", 1,
     ([], NOBODY), 0o300),
]


def without_lock_wait(err):
    """Standard error without the line of a run that waits for the lock (10 minutes at most)."""
    return b"".join(line for line in err.splitlines(keepends=True)
                    if not re.fullmatch(rb"lock\(.*\): held by (process \d+|another run); "
                                        rb"waiting up to 10 minutes\r?\n?", line))


def double_start(install, rng):
    """The program started twice at once on one install (the host launched twice): the runs must
    not interfere. Both end with exit code 0 and nothing on stderr, every file is moved once, and
    only the program's own temporary files were ever touched. Where the program folder cannot be
    read, the runs still wait for each other: the only lines are about that folder, which cannot
    be opened or flushed, and no file is lost."""
    import crash_test
    install.remove()
    lines = 0
    for what, rounds, prefixes, mode in DOUBLE_STARTS:
        if mode is not None and (WINE or os.geteuid() != 0 or shutil.which("setpriv") is None):
            continue  # needs root to start a run as another user
        for round_ in range(rounds if not WINE else 2):
            lines += two_runs_at_once(crash_test, f"{what}, round {round_ + 1}", random_for(round_),
                                      prefixes, mode)
    return f"{lines} Moving lines in runs started twice, each file moved once"


def two_runs_at_once(crash_test, where, rng, prefixes, mode):
    install = new_install()
    try:
        plan = crash_test.generate(install, rng, 200 if WINE else 600, 1)
        if mode is not None:
            os.chmod(install.root, 0o755)
            subprocess.run(["chown", "-R", "65534:65534", "--", install.root], check=True)
            os.chmod(install.install, mode)
        runs = [subprocess.Popen(prefix + install.command(), cwd="/", env=install.environment(),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE) for prefix in prefixes]
        results = [p.communicate(timeout=300) + (p.returncode,) for p in runs]
        if mode is not None:
            os.chmod(install.install, 0o755)
        folder = os.fsencode(install.install)
        for out, err, code in results:
            expect(code == 0, f"{where}: exit code {code}")
            # The run that waits says so, once.
            err = without_lock_wait(err)
            lines_ = err.decode(errors="replace").splitlines()
            if mode is None:
                expect(not err, f"{where}: {len(lines_)} lines on stderr, the first: "
                       f"{lines_[0] if lines_ else ''}")
                continue
            others = [line for line in err.splitlines()
                      if line not in (b"flush(" + folder + b"): Permission denied",
                                      b"open(" + folder + b"/): Permission denied")]
            expect(not others, f"{where}: {len(others)} lines not about the program folder, the "
                   f"first: {others[0].decode(errors='replace') if others else ''}")
        moving = sum(out.count(b"Moving: ") for out, _, _ in results)
        if mode is None:
            expect(moving == len(plan.moves), f"{where}: {moving} Moving lines for "
                   f"{len(plan.moves)} files: files were moved twice")
        try:
            crash_test.check(install, plan, mode is None,
                             {"files checked": 0, "temporaries seen after kills": 0},
                             windows=WINE is not None)
        except crash_test.Fault as fault:
            raise Fault(f"{where}: {fault}")
        return moving
    finally:
        install.remove()


def killed_run_leftover(install, rng):
    """A run killed while it copies a large file leaves that copy's temporary file behind. The
    next run must complete at once (not fail on that name), and no temporary file may be left."""
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    files = {"a-first.dic": b"first", "b-big.bin": rng.randbytes(192 << 20), "c-last.dic": b"last"}
    for name, data in files.items():
        write(os.path.join(spell_src, name), data)
    # A second link keeps the big file from being moved by a rename, so that it is copied.
    os.link(os.path.join(spell_src, "b-big.bin"), os.path.join(install.update, "b-big-link"))
    for attempt in range(4):
        process = install.start(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        read_until(process, b"b-big.bin")
        time.sleep(0.02 * attempt)
        process.kill()
        process.communicate()
        left = [n for n in os.listdir(spell) if is_temporary(n) or update_tree.is_windows_temporary(n)]
        if left:
            break
    else:
        raise Skip("no kill landed while the large file was copied in 4 attempts")
    code, out, err = run(install, timeout=300)
    expect(code == 0 and not err, f"the first run after the kill did not complete: exit {code}, "
           f"stderr {err.decode(errors='replace').strip()!r}")
    for name, data in files.items():
        expect(file_digest(os.path.join(spell, name)) == update_tree.digest(data)
               and not os.path.exists(os.path.join(spell_src, name)), f"{name} not moved")
    no_temporaries(install.root)
    return f"killed with {left} left, the next run completed and swept it"


def dry_run_beside_run(install, rng):
    """A dry run started while a run copies a large file waits for that run, as a second run
    does: had it not waited, it would list the files still in the update; after the run it prints
    the "macro: " line alone, foresees nothing, and the run's files all arrive."""
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    files = {"a-first.dic": b"first", "b-big.bin": rng.randbytes(192 << 20), "c-last.dic": b"last"}
    for name, data in files.items():
        write(os.path.join(spell_src, name), data)
    # A second link keeps the big file from being moved by a rename, so that it is copied.
    os.link(os.path.join(spell_src, "b-big.bin"), os.path.join(install.update, "b-big-link"))
    process = install.start(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = read_until(process, b"b-big.bin")
    dry = subprocess.Popen(install.command() + ["--dry-run"], cwd=install.root,
                           env=install.environment(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate(timeout=300)
    dry_out, dry_err = dry.communicate(timeout=300)
    expect(process.returncode == 0 and not err, f"the run: exit {process.returncode}, "
           f"stderr {err.decode(errors='replace').strip()!r}")
    macro = first.split(b"\r\n")[0] + b"\r\n"
    dry_lines = dry_err.splitlines()
    expect(len(dry_lines) == 1 and without_lock_wait(dry_err) == b"",
           f"the dry run did not say once that it waits: {dry_err!r}")
    dry_err = without_lock_wait(dry_err)
    expect(dry.returncode == 0 and dry_out == macro and not dry_err,
           f"the dry run after the run: exit {dry.returncode}, stdout {dry_out!r}, "
           f"stderr {dry_err.decode(errors='replace').strip()!r}")
    for name, data in files.items():
        expect(file_digest(os.path.join(spell, name)) == update_tree.digest(data)
               and not os.path.exists(os.path.join(spell_src, name)), f"{name} not moved")
    return "the dry run waited for the run and then found nothing to move"


# ---- The run lock --------------------------------------------------------------------------------

LOCK_NAMES = {False: ".apply-update.lock", True: "~apply-update.lock"}  # by WINE is not None
SHORT_WAIT = {"APPLY_UPDATE_LOCK_TIMEOUT_SECONDS": "1"}
# Files enough that their "Moving: " lines overfill a pipe (64 KiB) that no one reads: a run
# started with such a pipe blocks while it holds the lock, until the pipe is read or it is killed.
PIPE_FILLING_FILES = 1500


def lock_path(install, folder=None):
    return os.path.join(folder or install.install, LOCK_NAMES[WINE is not None])


def start_holding_run(install, env=None, command=None, wait_for=None):
    """Starts a run on an update that overfills its standard output, which is not read: it takes
    the lock and keeps it, moving files, until its output is read (drain) or it is killed.
    Returns the process once the lock file `wait_for` is there and the run has begun on Spell;
    its `first` holds the output read so far."""
    spell_src = install.source("Spell")
    for n in range(PIPE_FILLING_FILES):
        write(os.path.join(spell_src, f"file-{n:05}-with-a-name-long-enough.dic"), b"%d" % n)
    process = subprocess.Popen(command or install.command(), cwd="/", env=install.environment(env),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    deadline = time.monotonic() + 120
    while not os.path.lexists(wait_for or lock_path(install)):
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            raise Fault(f"the holding run made no lock file (exit {process.poll()})")
        time.sleep(0.01)
    # Past the jobs before Spell, which it could otherwise still be finishing (their folders):
    # from here on it changes nothing but Spell's files until its output is read.
    process.first = read_until(process, b"Moving: ")
    return process


def all_arrived(install, prefix=""):
    spell = os.path.join(install.install, "Spell")
    for n in range(PIPE_FILLING_FILES):
        name = f"file-{n:05}-with-a-name-long-enough.dic"
        expect(file_digest(os.path.join(spell, name)) == update_tree.digest(b"%d" % n),
               f"{prefix}{name} did not arrive")
        expect(not os.path.exists(os.path.join(install.source("Spell"), name)),
               f"{prefix}{name} stayed in the update")


def run_with(install, arguments=(), env=None, command=None, timeout=120):
    done = subprocess.run((command or install.command()) + list(arguments), cwd="/",
                          env=install.environment(env), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def lock_lines(install, why, folder=None, bound="1 second"):
    shown = install.os_path(lock_path(install, folder))
    return [f"lock({shown}): {why}; waiting up to {bound}",
            f"lock({shown}): not free after {bound}; nothing was read or changed"]


def expect_shut_out(install, what, why, folder=None, command=None, env=None):
    """A run and a dry run that find the lock taken for their whole (shortened) wait: exit code
    75, the line of the wait and the line of its end, nothing on standard output (the settings
    were not read: there is no "macro: " line), and the install as it was."""
    # A holding run may still be moving its own files (until its output fills up); a run that
    # did not wait would also move the sentinel, which the holder never reaches.
    sentinel = os.path.join(install.source("Templates"), "sentinel.dot")
    write(sentinel, b"sentinel")
    # The lock file too: its mode lets no one but root read it.
    busy = [os.path.join(install.install, "Spell"), install.source("Spell"), lock_path(install)]
    before = snapshot(install.root, skip=busy)
    for arguments in ([], ["--dry-run"]):
        code, out, err = run_with(install, arguments, dict(SHORT_WAIT, **(env or {})), command)
        kind = "a dry run" if arguments else "a run"
        expect(code == 75, f"{what}: {kind} ended with exit code {code}, stderr {err!r}")
        expect(out == b"", f"{what}: {kind} printed {out[:200]!r}")
        expect(err.decode(errors="replace").splitlines() == lock_lines(install, why, folder),
               f"{what}: {kind} wrote {err!r}")
    after = snapshot(install.root, skip=busy)
    changed = sorted(set(before.items()) ^ set(after.items()))
    expect(not changed, f"{what}: a run that did not get the lock changed files: {changed[:4]}")
    os.unlink(sentinel)


def reader_holds_what_it_can(install):
    """A user who may only read the install (nobody) takes every lock a reader can have on it:
    flock on the program folder and on the program file, and any lock on the lock file, which it
    must not be able to open at all. Returns the process, which holds them until killed."""
    script = (
        "import fcntl, os, sys, time\n"
        "for path in sys.argv[1:3]:\n"
        "    fcntl.flock(os.open(path, os.O_RDONLY), fcntl.LOCK_EX)\n"
        "for mode in (os.O_RDONLY, os.O_WRONLY, os.O_RDWR):\n"
        "    try:\n"
        "        fd = os.open(sys.argv[3], mode | os.O_NOFOLLOW)\n"
        "    except PermissionError:\n"
        "        continue\n"
        "    print(f'opened the lock file with mode {mode}', flush=True)\n"
        "    fcntl.lockf(fd, fcntl.LOCK_EX if mode else fcntl.LOCK_SH)\n"
        "print('holding', flush=True)\n"
        "time.sleep(600)\n")
    process = subprocess.Popen(NOBODY + [sys.executable, "-c", script, install.install,
                                         install.program, lock_path(install)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    said = process.stdout.readline()
    if said != b"holding\n":
        process.kill()
        raise Fault(f"the reader: {said!r} {process.communicate()[1]!r}")
    return process


def lock_held_by_run(install, rng):
    """A run that holds the lock (blocked on its full output) shuts a second run and a dry run out
    for their whole wait: exit code 75, a line that names the holder where the system tells it,
    nothing read or moved. The lock file lets no one but the install's writers open it. Killed,
    the holder leaves at most a lock file that the next run takes over (Linux: even while a user
    who may only read the install holds every lock a reader can take); that run completes and
    removes the file."""
    holder = start_holding_run(install)
    try:
        why = "held by another run" if WINE else f"held by process {holder.pid}"
        expect_shut_out(install, "a run holds the lock", why)
        if not WINE:
            st = os.lstat(lock_path(install))
            folder = os.stat(install.install)
            expect(stat.S_ISREG(st.st_mode) and st.st_mode & 0o777 == folder.st_mode & 0o222
                   and (st.st_uid, st.st_gid) == (folder.st_uid, folder.st_gid),
                   f"the lock file is {oct(st.st_mode)} {st.st_uid}:{st.st_gid}, its folder "
                   f"{oct(folder.st_mode)} {folder.st_uid}:{folder.st_gid}")
    finally:
        holder.kill()
        holder.communicate()
    # A killed run leaves its lock file, free: the next run takes it over.
    expect(os.path.isfile(lock_path(install)), "the killed run's lock file is gone")
    reader = None
    if not WINE and os.geteuid() == 0 and shutil.which("setpriv"):
        os.chmod(install.root, 0o755)
        # A user who may only read the install takes no lock: its run and dry run go on at once,
        # stale lock file or not (they can change neither the program nor the update).
        for arguments in ([], ["--dry-run"]):
            done = subprocess.run(NOBODY + ["--"] + install.command() + arguments, cwd="/",
                                  env=install.environment(SHORT_WAIT), stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=300)
            expect(done.returncode == 0 and b"lock(" not in done.stderr,
                   f"a reader's run {arguments}: exit {done.returncode}, stderr {done.stderr[:300]!r}")
        reader = reader_holds_what_it_can(install)
    try:
        code, out, err = run_with(install, timeout=300)
    finally:
        if reader:
            reader.kill()
            reader.communicate()
    expect(code == 0 and not err, f"the run after the kill: exit {code}, stderr {err[:300]!r}")
    all_arrived(install)
    expect(not os.path.lexists(lock_path(install)), "the completed run left its lock file")
    return "shut out with exit 75 while held" + (", taken over from a reader" if reader else "")


def lock_entry_unusable(install, rng):
    """An entry in the lock file's place that the run cannot lock: a folder, a link (never
    followed), another user's lock file. The run and the dry run wait for their whole wait, say
    why, and end with exit code 75, changing nothing. A stale lock file the run may open (a run
    killed, a power cut) is taken over, and removed when the run ends."""
    lock = lock_path(install)
    outside = os.path.join(install.root, "outside.txt")
    write(outside, b"not the lock")
    write(os.path.join(install.source("Spell"), "a.dic"), b"words")
    can_switch_user = not WINE and os.geteuid() == 0 and shutil.which("setpriv") is not None
    cases = [
        # (what, how to make the entry, why the run waits, the command: None = as the test's user)
        ("a folder", lambda: os.mkdir(lock), "Is a directory", None),
    ]
    holder = []
    if WINE:
        # A stale lock file that another program holds without sharing (as a user who may only
        # read the folder can hold what is there): no run may open it, nor delete it.
        def held():
            write(lock, b"")
            holder.append(subprocess.Popen([WINE, HOLDER, install.os_path(lock)],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           env=install.environment()))
            expect(holder[-1].stdout.readline().rstrip() == b"held", "hold_file did not hold the lock file")
        cases.append(("a stale lock file held without sharing", held, "held by another run", None))
    else:
        cases.append(("a link to a file outside", lambda: os.symlink(outside, lock),
                      "Too many levels of symbolic links", None))
    if can_switch_user:
        def foreign():
            write(lock, b"", 0o600)
            subprocess.run(["chown", "-R", "65534:65534", install.root], check=True)
            os.chown(lock, 0, 0)
        cases.append(("root's lock file, for a run of its unprivileged owner", foreign,
                      "Permission denied", NOBODY + ["--"] + install.command()))
    for what, make, why, command in cases:
        make()
        expect_shut_out(install, what, why, command=command)
        for process in holder:
            process.communicate(b"")
        holder.clear()
        expect(file_digest(outside) == update_tree.digest(b"not the lock"), f"{what}: the link was followed")
        if os.path.isdir(lock) and not os.path.islink(lock):
            os.rmdir(lock)
        else:
            os.chmod(lock, 0o600, follow_symlinks=False) if not os.path.islink(lock) else None
            os.unlink(lock)
    # Stale lock files any run of the install's writers takes over: its own user's, and (root
    # opens any file) an unprivileged user's.
    stale = [("a stale lock file", 0o200, None)]
    if can_switch_user:
        stale.append(("an unprivileged user's stale lock file, for root", 0o600, 65534))
    for what, mode, owner in stale:
        write(lock, b"", mode)
        if owner is not None:
            os.chown(lock, owner, owner)
        write(os.path.join(install.source("Spell"), "b.dic"), what.encode())
        code, out, err = run_with(install, env=SHORT_WAIT)
        expect(code == 0 and not err, f"{what}: exit {code}, stderr {err!r}")
        expect(file_digest(os.path.join(install.install, "Spell", "b.dic")) == update_tree.digest(what.encode()),
               f"{what}: the run did not move its file")
        expect(not os.path.lexists(lock), f"{what}: the lock file was left")
    return f"{len(cases)} unusable entries waited for, {len(stale)} stale files taken over"


def two_machines(install, rng):
    """Two runs on one install from two machines: on Linux two mount namespaces, each seeing the
    install at a path of its own (a bind mount); under Wine two prefixes, which share no share
    modes and meet only at the file's byte-range lock. While the first holds the lock, the second
    is shut out with exit code 75; started again, it waits for the first to end and then finds
    nothing left to move."""
    if WINE:
        second = os.environ.get("APPLY_UPDATE_SECOND_WINEPREFIX")
        if not second or not os.path.isdir(second):
            raise Skip("no second Wine prefix (APPLY_UPDATE_SECOND_WINEPREFIX)")
        env = {"WINEPREFIX": second}
        subprocess.run([WINE, "reg", "add", install.KEY, "/v", "IniLocation", "/d",
                        install.os_path(install.settings_folder), "/f"],
                       env=install.environment(env), capture_output=True, check=True, timeout=300)
        command, folder = None, None
    else:
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            raise Skip("two mount namespaces need root and unshare")
        env = None
        folder = os.path.join(install.root, "other machine", "Qorvel Suite")
        os.makedirs(folder)
        install.command()
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount --bind "$1" "$2" && folder="$2" && shift 2 && exec "$folder/apply-update" "$@"',
                   "sh",
                   install.install, folder]
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
        if probe.returncode != 0:
            raise Skip(f"no mount namespaces here: {probe.stderr.decode().strip()}")
    try:
        holder = start_holding_run(install)
        try:
            why = "held by another run" if WINE else f"held by process {holder.pid}"
            # The second machine sees the lock file at its own path.
            expect_shut_out(install, "the other machine's run", why, folder=folder,
                            command=command, env=env)
            waiting = subprocess.Popen((command or install.command()), cwd="/",
                                       env=install.environment(env), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # Its line says it waits: only then is the first run let go on.
            said = waiting.stderr.readline()
            # Through the buffered reader that read its first lines (communicate would skip what
            # that holds).
            out, err = holder.stdout.read(), holder.stderr.read()
            holder.wait(timeout=300)
            expect(holder.returncode == 0 and not err, f"the first run: exit {holder.returncode}, "
                   f"stderr {err[:300]!r}")
            expect((holder.first + out).count(b"Moving: ") == PIPE_FILLING_FILES,
                   "the first run did not move every file")
            second_out, second_err = waiting.communicate(timeout=300)
            second_err = said + second_err
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.communicate()
        expect(waiting.returncode == 0, f"the waiting run: exit {waiting.returncode}")
        expect(second_out.count(b"Moving: ") == 0 and second_out.startswith(b"macro: "),
               f"the waiting run worked beside the first: {second_out[:300]!r}")
        lines = second_err.decode(errors="replace").splitlines()
        expect(len(lines) == 1 and all(line.startswith("lock(") and "waiting up to 10 minutes" in line
                                       for line in lines), f"the waiting run wrote {second_err!r}")
        all_arrived(install)
        expect(not os.path.lexists(lock_path(install)), "a lock file was left")
        return "the second machine's run was shut out, then waited for the first"
    finally:
        if WINE:
            subprocess.run([WINE, "reg", "delete", install.KEY, "/v", "IniLocation", "/f"],
                           env=install.environment(env), capture_output=True, timeout=300)


def locked_source(install, rng):
    """A source file that another program holds open without sharing (a scanner, an editor): the
    copy fails, and the line on stderr names the source's path, not the destination's. A dry run
    before the run foresees it."""
    if HOLDER is None:
        raise Skip("no program to hold a file open (--holder)")
    src = os.path.join(install.source("Templates"), "locked.dot")
    write(src, b"locked")
    write(os.path.join(install.source("Templates"), "free.dot"), b"free")
    holder = subprocess.Popen([WINE, HOLDER, install.os_path(src)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, env=install.environment())
    try:
        expect(b"held" in holder.stdout.readline(), "the holder could not open the file")
        dry = dry_run(install, timeout=120)
        code, out, err = run(install, timeout=120)
    finally:
        holder.communicate(b"", timeout=60)
    expect(code == 0, f"exit code {code}")
    expect_foreseen(dry, (code, out, err))
    expect(file_digest(src) == update_tree.digest(b"locked"), "the locked file left the update")
    lines = [line for line in err.split(b"\n") if b"locked.dot" in line]
    expect(lines, f"the locked file was not reported: {err!r}")
    expect(all(b"UpdateDL" in line for line in lines),
           f"reported under the destination's path: {lines[0].decode(errors='replace').strip()}")
    return lines[0].decode(errors="replace").strip()


def random_for(round_):
    import random
    return random.Random(1000 + round_)


def case_variant_siblings(install, rng):
    """Folders whose names differ only in case, side by side (possible on Linux), below a folder
    whose name is not spelled as the program spells it (Updatedl for UpdateDL, SPELL for Spell), so
    that each part of the path is looked up: each part must find the folder of its exact name where
    there is one, a case variant only where there is none. So update folders A/ and a/ are each
    walked once, and a file for Data/Sub/ lands in Data/Sub/, not in its neighbour Data/SUB/."""
    spell_src = os.path.join(install.install, "Updatedl", "Spell")
    spell = os.path.join(install.install, "SPELL")
    write(os.path.join(spell_src, "A", "x.txt"), b"x")
    write(os.path.join(spell_src, "a", "y.txt"), b"y")
    write(os.path.join(spell, "Data", "SUB", "n.cfg"), b"old SUB")
    write(os.path.join(spell, "Data", "Sub", "n.cfg"), b"old Sub")
    write(os.path.join(spell_src, "Data", "Sub", "n.cfg"), b"new Sub")
    code, out, err = run(install, timeout=30)
    expect(code == 0, f"exit code {code}")
    expect(not err, f"stderr: {err!r}")
    for name in ("x.txt", "y.txt", "n.cfg"):
        count = out.count(b"/" + name.encode() + b"\r\n")
        expect(count == 1, f"{name}: {count} Moving lines")
    for folder, name in (("A", "x.txt"), ("a", "y.txt")):
        expect(not os.path.exists(os.path.join(spell_src, folder, name)), f"{folder}/{name} not moved")
        arrived = [os.path.join(spell, f, name) for f in ("A", "a") if os.path.exists(os.path.join(spell, f, name))]
        expect(len(arrived) == 1, f"{folder}/{name} arrived {len(arrived)} times")
    expect(file_digest(os.path.join(spell, "Data", "Sub", "n.cfg")) == update_tree.digest(b"new Sub"),
           "Data/Sub/n.cfg did not get the update")
    expect(file_digest(os.path.join(spell, "Data", "SUB", "n.cfg")) == update_tree.digest(b"old SUB"),
           "Data/SUB/n.cfg, a case variant, was overwritten")
    expect(b"Data/Sub/n.cfg\r\n" in out, "the Moving line does not name Data/Sub/n.cfg")
    return "exact names first: both folders walked once, the exact folder got the file"


def case_twins(install, rng):
    """Files of one update folder whose names differ only in case (an update unpacked on Linux),
    each with content of its own, with and without an old version at the destination. Each content
    must be somewhere: the first in listing order at the destination, each other one still in the
    update, named on stderr."""
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    groups = [["A.txt", "a.txt"], ["README.TXT", "ReadMe.txt", "readme.txt"]]
    write(os.path.join(spell, "a.txt"), b"old a")
    for group in groups:
        for name in group:
            write(os.path.join(spell_src, name), name.encode() + rng.randbytes(64))
    contents = {name: file_digest(os.path.join(spell_src, name)) for g in groups for name in g}
    code, out, err = run(install, timeout=30)
    expect(code == 0, f"exit code {code}")
    for group in groups:
        # The listing's order: upper-cased names, then the exact names.
        first, *others = sorted(group, key=lambda n: (n.upper(), n))
        placed = file_digest(os.path.join(spell, group[-1].lower()))
        expect(placed == contents[first], f"{first}, first of {group}, was not placed")
        expect(file_digest(os.path.join(spell_src, first)) is None, f"{first} stayed in the update")
        for name in others:
            expect(file_digest(os.path.join(spell_src, name)) == contents[name],
                   f"{name} lost: it left the update and {first} took its place")
            expect(mentions(err, os.path.join(spell_src, name), "same name in another case"),
                   f"{name} kept without its line: {err!r}")
    expect(err.count(b"\n") == 3, f"stderr: {err!r}")
    no_temporaries(install.root)
    return "the first of each group placed, the others kept and named"


def held_for_writing(install, rng):
    """A download not finished: another process holds an update file open for writing, paused
    between two writes. It must be neither put in place (short) nor removed (the writer would go on
    writing into a deleted or an installed file): it stays, named on stderr, and the next run,
    after the writer is done, takes the whole file. A file another process only reads moves. A dry
    run before the run foresees all of it."""
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    held, read = os.path.join(spell_src, "held.dic"), os.path.join(spell_src, "read.dic")
    first, rest = rng.randbytes(64 << 10), rng.randbytes(64 << 10)
    write(held, first)
    write(read, b"only read")
    write(os.path.join(spell, "held.dic"), b"old held")
    rest_file = os.path.join(install.root, "rest")
    write(rest_file, rest)
    # The writer writes the rest when told, then closes; the reader only holds its file open.
    writer = subprocess.Popen(
        [sys.executable, "-c", "import sys\n"
         "w = open(sys.argv[1], 'ab', buffering=0); r = open(sys.argv[2], 'rb')\n"
         "print('open', flush=True); sys.stdin.readline()\n"
         "w.write(open(sys.argv[3], 'rb').read()); w.close(); r.close()", held, read, rest_file],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        expect(writer.stdout.readline() == b"open\n", "the writer did not start")
        dry = dry_run(install, timeout=30)
        code, out, err = run(install, timeout=30)
        expect(code == 0, f"exit code {code}")
        expect_foreseen(dry, (code, out, err))
        expect(file_digest(held) == update_tree.digest(first), "the file being written left the update")
        expect(file_digest(os.path.join(spell, "held.dic")) == update_tree.digest(b"old held"),
               "the file being written was put in place")
        expect(mentions(err, held, "in use"), f"the file being written was kept without its line: {err!r}")
        expect(file_digest(read) is None and
               file_digest(os.path.join(spell, "read.dic")) == update_tree.digest(b"only read"),
               "a file another process only reads did not move")
        writer.communicate(b"go\n", timeout=30)
    finally:
        writer.kill()
    code, out, err = run(install, timeout=30)
    expect(code == 0 and not err, f"the next run: exit {code}, stderr {err!r}")
    expect(file_digest(os.path.join(spell, "held.dic")) == update_tree.digest(first + rest),
           "the next run did not take the whole file")
    return "kept and named while written; the next run took it whole"


def foreign_writer(install, rng):
    """A run that is not root gets no lease on another user's file, so it cannot tell whether
    someone is writing it. An update file of root's, held open by a paused writer of root's, in an
    install that is otherwise the running user's: it must neither be put in place (short) nor
    removed; it stays, named with its own reason, and a run of root after the writer is done takes
    the whole file."""
    import pwd
    if os.geteuid() != 0:
        raise Skip("needs root, to make a file of another user than the run's")
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    held = os.path.join(spell_src, "held.dic")
    first, rest = rng.randbytes(64 << 10), rng.randbytes(64 << 10)
    write(held, first)
    write(os.path.join(spell, "held.dic"), b"old held")
    rest_file = os.path.join(install.root, "rest")
    write(rest_file, rest)
    entry = pwd.getpwnam("nobody")
    subprocess.run(["chown", "-R", f"{entry.pw_uid}:{entry.pw_gid}", install.root], check=True)
    os.chown(held, 0, 0)
    os.chmod(held, 0o644)
    writer = subprocess.Popen(
        [sys.executable, "-c", "import sys\n"
         "w = open(sys.argv[1], 'ab', buffering=0)\n"
         "print('open', flush=True); sys.stdin.readline()\n"
         "w.write(open(sys.argv[2], 'rb').read()); w.close()", held, rest_file],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        expect(writer.stdout.readline() == b"open\n", "the writer did not start")
        code, out, err = run_as(install, "nobody", make_theirs=False)
        expect(code == 0, f"exit code {code}, stderr {err!r}")
        expect(file_digest(held) == update_tree.digest(first), "the file being written left the update")
        expect(file_digest(os.path.join(spell, "held.dic")) == update_tree.digest(b"old held"),
               "the file being written was put in place")
        expect(mentions(err, held, "cannot be told"),
               f"the file being written was kept without its line: {err!r}")
        writer.communicate(b"go\n", timeout=30)
    finally:
        writer.kill()
    code, out, err = run(install, timeout=30)
    expect(code == 0 and not err, f"the run of root: exit {code}, stderr {err!r}")
    expect(file_digest(os.path.join(spell, "held.dic")) == update_tree.digest(first + rest),
           "the run of root did not take the whole file")
    return "kept and named by the run that could not tell; root's run took it whole"


def while_in_batch(install, rng, act):
    """Runs the program with a small update file (Spell/a-small.dic, "first version ...") that
    the run has looked at (and, with the update on a file system of its own, copied) but not yet
    put in place, while `act(path)` runs with the program stopped: a large file after it, copied
    as the walk reaches it, keeps the batch waiting. With the update beside its destinations the
    small file is one the run may rename: queued as listed, it is looked at first by its batch's
    settling. Returns (the small file's path, the destination's, stderr)."""
    large = rng.randbytes(96 << 20)
    for attempt in range(STOP_ATTEMPTS):
        if attempt:
            install.renew()
        spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
        small = os.path.join(spell_src, "a-small.dic")
        write(small, b"first version ...")
        write(os.path.join(spell, "a-small.dic"), b"old")
        copied_as_reached(spell_src, spell, "b-large", large)
        process = install.start(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        read_until(process, b"b-large/big.bin")
        within = stopped_within_copy(process, os.path.join(spell, "b-large"), len(large))
        try:
            if within:
                act(small)
        finally:
            process.send_signal(signal.SIGCONT)
        rest, err = process.communicate(timeout=60)
        if within:
            break
    else:
        raise Skip(f"the program could not be stopped within the large copy in {STOP_ATTEMPTS} "
                   "attempts: the machine is too busy")
    expect(process.returncode == 0, f"exit code {process.returncode}")
    return small, os.path.join(spell, "a-small.dic"), err


def same_size_rewrite(install, rng):
    """An update file rewritten in place at the same size, its modification time put back, after
    the run took it up but before the batch puts it in place. With the update on a file system of
    its own the run looked at it and copied it: only its change time tells, and it must be neither
    moved nor removed (its new content exists nowhere else). Beside its destinations it is one the
    run may rename, looked at first by the settling, after the flush: it is renamed with its new
    content, which that flush put on disk."""
    def rewrite(small):
        stamp = os.stat(small)
        with open(small, "r+b") as f:
            f.write(b"SECOND version!!!")
        os.utime(small, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    small, dest, err = while_in_batch(install, rng, rewrite)
    if not CROSS:
        expect(file_digest(dest) == update_tree.digest(b"SECOND version!!!") and file_digest(small) is None,
               "the file rewritten before its settling's look was not renamed with its new content")
        expect(not mentions(err, small), f"the file renamed whole was reported: {err!r}")
        return "renamed with its new content: the settling looked after the rewrite"
    expect(file_digest(small) == update_tree.digest(b"SECOND version!!!"),
           "the rewritten file left the update: its new content is only there, or nowhere")
    expect(file_digest(dest) == update_tree.digest(b"old"), "the rewritten file was put in place")
    expect(mentions(err, small, "changed"), f"the rewritten file was kept without its line: {err!r}")
    return "kept and named: the change time told"


def opened_for_writing_in_batch(install, rng):
    """Another process opens an update file for writing after the run looked at it (and, with the
    update on a file system of its own, copied it), and has written nothing yet when the batch
    puts it in place: it must be neither moved nor removed, or its writes would go into the
    installed file or a deleted one. A copy already made may be put in place."""
    holder = []

    def open_it(small):
        holder.append(open(small, "ab"))
    try:
        small, dest, err = while_in_batch(install, rng, open_it)
    finally:
        for f in holder:
            f.close()
    expect(file_digest(small) == update_tree.digest(b"first version ..."),
           "the file held for writing left the update")
    expect(file_digest(dest) in (update_tree.digest(b"old"), update_tree.digest(b"first version ...")),
           "the destination is neither old nor new")
    expect(mentions(err, small, "in use"), f"the file held for writing was kept without its line: {err!r}")
    return "kept and named while held for writing"


def bind_mounted_destination(install, rng):
    """A destination folder that is a bind mount of a folder on the update's own file system: the
    kernel refuses a rename across mounts (EXDEV) even there, so every file must be copied, and
    every file arrives, none reported."""
    spell = os.path.join(install.install, "Spell")
    os.makedirs(spell)
    mount("--bind", spell, spell)
    try:
        names = {"a.dic": b"words", "Sub/b.dic": b"more words"}
        for name, data in names.items():
            write(os.path.join(install.source("Spell"), name), data)
        code, out, err = run(install, timeout=30)
        expect(code == 0 and not err, f"exit code {code}, stderr {err!r}")
        for name, data in names.items():
            expect(file_digest(os.path.join(spell, name)) == update_tree.digest(data), f"{name} did not arrive")
            expect(file_digest(os.path.join(install.source("Spell"), name)) is None, f"{name} stayed in the update")
        return "every file copied into the bind mount"
    finally:
        unmount(spell)


# ---- A rename gives a copy's result -------------------------------------------------------------

def run_as(install, user, timeout=30, arguments=(), make_theirs=True):
    """Runs the program (with `arguments`) as the unprivileged `user`, the whole install made
    theirs (unless `make_theirs` is false: the caller did that)."""
    import pwd
    if os.geteuid() != 0:
        raise Skip("needs root, to run the program as another user")
    if shutil.which("setpriv") is None:
        raise Skip("setpriv (util-linux) is not installed")
    entry = pwd.getpwnam(user)
    if make_theirs:
        subprocess.run(["chown", "-R", f"{entry.pw_uid}:{entry.pw_gid}", install.root], check=True)
    done = subprocess.run(["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                           "--clear-groups", "--"] + install.command() + list(arguments),
                          cwd=install.root,
                          env=install.environment(), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def unreadable_source(install, rng):
    """Run by an ordinary user, an update file its owner may not read (mode 0200) cannot be
    copied, so it is not renamed either: in both layouts it stays, named on stderr, and the
    destination keeps its old version. A folder to be made where the user may not add one is
    named too; a dry run before the run foresees both."""
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    src = os.path.join(spell_src, "secret.dic")
    write(src, b"new secret")
    write(os.path.join(spell, "secret.dic"), b"old secret")
    write(os.path.join(spell_src, "open.dic"), b"readable")
    os.chmod(src, 0o200)
    templates = os.path.join(install.install, "Templates")
    write(os.path.join(install.source("Templates"), "new", "letter.dot"), b"letter")
    os.makedirs(templates, exist_ok=True)
    os.chmod(templates, 0o555)
    dry = run_as(install, "nobody", arguments=["--dry-run"])
    code, out, err = run_as(install, "nobody")
    os.chmod(templates, 0o755)
    expect(code == 0, f"exit code {code}: {err!r}")
    expect_foreseen(dry, (code, out, err))
    expect(mentions(err, f"create({os.path.join(templates, 'new')}/): Permission denied"),
           f"stderr: {err!r}")
    expect(file_digest(src) == update_tree.digest(b"new secret"), "the unreadable file left the update")
    expect(file_digest(os.path.join(spell, "secret.dic")) == update_tree.digest(b"old secret"),
           "the unreadable file was put in place")
    expect(mentions(err, f"copy({src}): Permission denied"), f"stderr: {err!r}")
    expect(file_digest(os.path.join(spell, "open.dic")) == update_tree.digest(b"readable"),
           "the readable file did not move")
    return "kept and named as a copy would be"


def kept_after_copy(install, rng):
    """Update files that their folder, or their own flags, will not let go: in a folder the user
    may not write (run by an ordinary user), in an append-only folder, and an immutable or
    append-only file (run by root). Each is copied into place and stays in the update, named by
    `remove(...): Permission denied`, in both layouts. Another user's file in a sticky folder (run
    by an ordinary user) is not copied at all: that user cannot tell whether someone writes it.
    A dry run before the run prints the same lines in the same order."""
    import pwd
    if os.geteuid() != 0:
        raise Skip("needs root, to mark files and to run the program as another user")
    if shutil.which("chattr") is None:
        raise Skip("chattr (e2fsprogs) is not installed")
    nobody = pwd.getpwnam("nobody")
    cases = []  # (source, data, destination)

    def add(job, name, data):
        src = os.path.join(install.source(job), name)
        write(src, data)
        cases.append((src, data, os.path.join(install.destinations[job], name)))
        return src

    def check(dry, real, kept, untold=()):
        code, out, err = real
        expect(code == 0, f"exit code {code}: {err!r}")
        expect_foreseen(dry, real)
        for src, data, dest in kept:
            expect(file_digest(dest) == update_tree.digest(data), f"{dest} did not arrive")
            expect(file_digest(src) == update_tree.digest(data), f"{src} left the update")
            expect(f"remove({src}): Permission denied\n".encode() in err, f"{src}: stderr {err!r}")
        # Another user's file: whether someone writes it cannot be told by this user (no lease
        # on a file not theirs), so it is not even copied; it stays, with its own line.
        for src, data, dest in untold:
            expect(not os.path.exists(dest), f"{dest} arrived, though its writers could not be told")
            expect(file_digest(src) == update_tree.digest(data), f"{src} left the update")
            expect(f"copy({src}): whether another process is writing the file cannot be told"
                   .encode() in err, f"{src}: stderr {err!r}")

    # Run by an ordinary user: Orvanta's update folder is not theirs to write, Spell's is a sticky
    # folder of root's holding a file of root's.
    unwritable = add("Orvanta", "locked-folder.dat", b"in a folder the user may not write")
    sticky = add("Spell", "roots.dic", b"a file of another user")
    untold = [cases.pop()]
    subprocess.run(["chown", "-R", f"{nobody.pw_uid}:{nobody.pw_gid}", install.root], check=True)
    os.chmod(os.path.dirname(unwritable), 0o555)
    os.chown(os.path.dirname(sticky), 0, 0)
    os.chmod(os.path.dirname(sticky), 0o1777)
    os.chown(sticky, 0, 0)
    os.chmod(sticky, 0o644)
    dry = run_as(install, "nobody", arguments=["--dry-run"], make_theirs=False)
    check(dry, run_as(install, "nobody", make_theirs=False), cases, untold)
    os.chmod(os.path.dirname(unwritable), 0o755)
    for src, _, _ in cases + untold:
        os.remove(src)
    # Run by root: flags that bind root too. A file system that takes no such flag (a tmpfs of an
    # older kernel) skips that case. Beside the update, Spell's two marked files are decided at
    # the settling and copied after it, so their lines follow that of the file of the append-only
    # folder below them, which is copied as it is taken.
    cases.clear()
    marked, made = [], []
    for job, name, flag, folder in [("Templates", "append-only-folder.dot", "a", True),
                                    ("Spell", "immutable.dic", "i", False),
                                    ("Spell", "append-only.dic", "a", False),
                                    ("Spell", "locked/z.dic", "a", True)]:
        src = add(job, name, name.encode())
        target = os.path.dirname(src) if folder else src
        if subprocess.run(["chattr", f"+{flag}", target], capture_output=True).returncode == 0:
            marked.append(target)
            made.append(name)
        else:
            cases.pop()
            os.remove(src)
    if not marked:
        raise Skip("no file here takes chattr +a or +i")
    try:
        dry = dry_run(install, timeout=30)
        real = run(install, timeout=30)
    finally:
        for target in marked:
            subprocess.run(["chattr", "-a", "-i", target], capture_output=True)
    check(dry, real, cases)
    return f"kept and foreseen: an unwritable folder, a sticky folder, {', '.join(made)}"


def kept_source_in_folders_way(install, rng):
    """A file whose removal after its copy would be refused (in an append-only update folder, or
    itself immutable), going where the run then makes a folder of its name (update folders Sub
    and sub): it never goes into place, so it is never removed either. It stays in the update
    with the folder's line alone, and a dry run before the run foresees just that line."""
    if os.geteuid() != 0:
        raise Skip("needs root, to mark files")
    if shutil.which("chattr") is None:
        raise Skip("chattr (e2fsprogs) is not installed")
    results = []
    for job, flag, folder in [("Templates", "a", True), ("Spell", "i", False)]:
        src, dest = install.source(job), install.destinations[job]
        write(os.path.join(src, "Sub"), b"a file")
        write(os.path.join(src, "sub", "inner.dat"), b"inner")
        target = src if folder else os.path.join(src, "Sub")
        if subprocess.run(["chattr", f"+{flag}", target], capture_output=True).returncode != 0:
            results.append(f"+{flag} not taken here")
            continue
        try:
            dry = dry_run(install, timeout=30)
            code, out, err = run(install, timeout=30)
        finally:
            subprocess.run(["chattr", f"-{flag}", target], capture_output=True)
        expect(code == 0, f"+{flag}: exit code {code}")
        expect_foreseen(dry, (code, out, err))
        expect(file_digest(os.path.join(src, "Sub")) == update_tree.digest(b"a file"),
               f"+{flag}: Sub left the update")
        expect(err == f"copy({os.path.join(dest, 'sub')}): Is a directory\n".encode(),
               f"+{flag}: stderr {err!r}")
        expect(file_digest(os.path.join(dest, "sub", "inner.dat")) == update_tree.digest(b"inner"),
               f"+{flag}: sub/inner.dat not moved")
        os.remove(os.path.join(src, "Sub"))
        results.append(f"+{flag}: the folder's line alone")
    return ", ".join(results)

def foreseen_order(install, rng):
    """Lines found while a job's files are put in place, in the order the run prints them, which
    depends on how each file is taken: a file waiting to be put in place where a folder of its
    name is made after it (update folders Sub and sub), beside a read-only file copied and kept
    (its line comes as it is copied, before the settling's lines, where the update lies on another
    file system); and such a waiting file with a second link, which is copied once its settling
    finds it may not be renamed, so it meets the folder after the settling's other lines. A dry
    run before the run prints the same lines in the same order."""
    spell, templates = install.source("Spell"), install.source("Templates")
    write(os.path.join(spell, "Sub"), b"a file")
    write(os.path.join(spell, "sub", "a.dic"), b"read-only", mode=0o444)
    write(os.path.join(templates, "Sub"), b"a file with a second link")
    os.link(os.path.join(templates, "Sub"), os.path.join(install.update, "second-link"))
    write(os.path.join(templates, "sub", "b.dot"), b"read-only", mode=0o444)
    write(os.path.join(templates, "sub", "c.dot"), b"plain")
    dry = dry_run(install)
    code, out, err = run(install)
    expect(code == 0, f"exit code {code}")
    expect_foreseen(dry, (code, out, err))
    for folder in (spell, templates):
        expect(file_digest(os.path.join(folder, "Sub")) is not None, f"{folder}/Sub left the update")
        expect(mentions(err, "copy(", os.path.join(install.destinations[os.path.basename(folder)],
                                                   "sub") + "): Is a directory"),
               f"no line for {folder}/Sub: {err!r}")
    return f"{len(err.splitlines())} lines foreseen in order"


def linked_across_jobs(install, rng):
    """A file with a name in two jobs' update folders (a second link): the first job's move
    removes one name once its copy is durable, which changes the file's link count and change
    time only, so the second job moves the file under its other name too, whether it is renamed
    or copied (the update on a file system of its own), with no line."""
    orvanta, spell = install.source("Orvanta"), install.source("Spell")
    write(os.path.join(orvanta, "shared.dat"), b"one file, two names")
    os.makedirs(spell, exist_ok=True)
    os.link(os.path.join(orvanta, "shared.dat"), os.path.join(spell, "shared.dic"))
    write(os.path.join(spell, "other.dic"), b"other")
    code, out, err = run(install)
    expect(code == 0, f"exit code {code}")
    expect(err == b"", f"stderr: {err!r}")
    for job, name in [("Orvanta", "shared.dat"), ("Spell", "shared.dic")]:
        expect(file_digest(os.path.join(install.destinations[job], name)) ==
               update_tree.digest(b"one file, two names"), f"{job}/{name} did not arrive")
        expect(not os.path.exists(os.path.join(install.source(job), name)),
               f"{job}/{name} stayed in the update")
    return "moved under both names"


def pinned_destination(install, rng):
    """A destination folder that is append-only, then one that is immutable (chattr +a, +i):
    neither a new file nor a replacement is put there, by rename or copy alike, nothing is written
    there (no temporary file that could never be removed), and each file stays in the update with
    the same line, before the line of the file after it. An interrupted run's temporary file that
    the folder will not give back is named. A dry run before the run foresees all but that."""
    if shutil.which("chattr") is None:
        raise Skip("chattr (e2fsprogs) is not installed")
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    results = []
    for flag in ("a", "i"):
        files = {"a-new.dic": b"new file", "b-old.dic": b"replacement"}
        for name, data in files.items():
            write(os.path.join(spell_src, name), data)
        write(os.path.join(spell, "b-old.dic"), b"old version")
        # An interrupted run's temporary file, which the folder will not give back now.
        leftover = os.path.join(spell, ".apply-update-" + "0" * 32 + ".tmp")
        write(leftover, b"partial")
        before = snapshot(spell)
        done = subprocess.run(["chattr", f"+{flag}", spell], capture_output=True)
        if done.returncode != 0:
            raise Skip(f"chattr +{flag}: {done.stderr.decode().strip()}")
        try:
            dry = dry_run(install, timeout=30)
            code, out, err = run(install, timeout=30)
        finally:
            subprocess.run(["chattr", f"-{flag}", spell], capture_output=True)
        expect(code == 0, f"exit code {code}")
        expect(snapshot(spell) == before, f"+{flag}: the folder changed: {sorted(os.listdir(spell))}")
        lines = [line for line in err.split(b"\n") if line]
        expected = [f"copy({os.path.join(spell, name)}): the folder is append-only or immutable".encode()
                    for name in files]
        expected.append(f"remove({leftover}): Permission denied".encode())
        expect(lines == expected, f"+{flag}: stderr {err!r}")
        # Which leftover a folder refuses to give back only trying tells: the rest is foreseen.
        expect_foreseen(dry, (code, out, b"".join(line + b"\n" for line in expected[:-1])))
        for name, data in files.items():
            expect(file_digest(os.path.join(spell_src, name)) == update_tree.digest(data),
                   f"+{flag}: {name} left the update")
        os.remove(leftover)
        results.append(f"+{flag} refused")
    return ", ".join(results)



def pinned_destination_files(install, rng):
    """Destination files marked immutable, then append-only (chattr +i, +a), in a folder that is
    neither: no update file takes their place, whether the run would rename it there (a plain
    file), copy it and keep it (a read-only one) or copy it once its settling finds it may not be
    renamed (one with a second link). Each stays in the update with its line, the marked files
    keep their bytes, no temporary file is left, and a dry run before the run prints the same
    lines in the same order."""
    if shutil.which("chattr") is None:
        raise Skip("chattr (e2fsprogs) is not installed")
    spell_src, spell = install.source("Spell"), os.path.join(install.install, "Spell")
    results = []
    for flag in ("i", "a"):
        sources = {"a-plain.dic": 0o644, "b-read-only.dic": 0o444, "c-second-link.dic": 0o644,
                   "d-plain.dic": 0o644}
        for name, mode in sources.items():
            write(os.path.join(spell_src, name), name.encode(), mode=mode)
            write(os.path.join(spell, name), b"old " + name.encode())
        os.link(os.path.join(spell_src, "c-second-link.dic"), os.path.join(install.update, "link"))
        write(os.path.join(spell_src, "e-free.dic"), b"free")
        marked = [os.path.join(spell, name) for name in sources]
        done = subprocess.run(["chattr", f"+{flag}"] + marked, capture_output=True)
        if done.returncode != 0:
            raise Skip(f"chattr +{flag}: {done.stderr.decode().strip()}")
        try:
            dry = dry_run(install, timeout=30)
            code, out, err = run(install, timeout=30)
        finally:
            subprocess.run(["chattr", f"-{flag}"] + marked, capture_output=True)
        expect(code == 0, f"+{flag}: exit code {code}")
        expect_foreseen(dry, (code, out, err))
        for name in sources:
            old = update_tree.digest(b"old " + name.encode())
            expect(file_digest(os.path.join(spell, name)) == old, f"+{flag}: {name} was replaced")
            expect(file_digest(os.path.join(spell_src, name)) == update_tree.digest(name.encode()),
                   f"+{flag}: {name} left the update")
            expect(mentions(err, "copy(" + os.path.join(spell, name) + ")"),
                   f"+{flag}: {name} stayed without its line: {err!r}")
        expect(file_digest(os.path.join(spell, "e-free.dic")) == update_tree.digest(b"free"),
               f"+{flag}: e-free.dic not moved")
        no_temporaries(install.root)
        for name in sources:
            os.remove(os.path.join(spell_src, name))
        os.remove(os.path.join(install.update, "link"))
        results.append(f"+{flag}: {len(err.splitlines())} lines foreseen")
    return ", ".join(results)

# ---- Links planted by another user below a destination folder ----------------------------------

def as_user(user, *command):
    """Runs `command` as the unprivileged `user`; skips the scenario where that cannot be done."""
    import pwd
    if os.geteuid() != 0:
        raise Skip("needs root, to run the program as root and plant links as another user")
    if shutil.which("setpriv") is None:
        raise Skip("setpriv (util-linux) is not installed")
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        raise Skip(f"there is no user {user}")
    done = subprocess.run(["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                           "--clear-groups", "--"] + list(command), capture_output=True)
    expect(done.returncode == 0, f"{' '.join(command)} as {user}: {done.stderr.decode().strip()}")


def swapper(user, renames):
    """A process of `user`, started now, that makes `renames` when the returned function is
    called, within microseconds; the function tells whether all succeeded."""
    import pwd
    entry = pwd.getpwnam(user)
    go_read, go_write = os.pipe()
    done_read, done_write = os.pipe()
    child = os.fork()
    if child == 0:
        os.setgroups([])
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)
        os.read(go_read, 1)
        try:
            for old, new in renames:
                os.rename(old, new)
            os.write(done_write, b"1")
        except OSError:
            os.write(done_write, b"0")
        os._exit(0)

    def swap():
        os.write(go_write, b"1")
        result = os.read(done_read, 1)
        os.waitpid(child, 0)
        for fd in (go_read, go_write, done_read, done_write):
            os.close(fd)
        return result == b"1"
    return swap


def shared_exchange(install):
    """The exchange folder, job 4's destination, made a folder that `nobody` owns and writes (a
    shared folder), and a root-owned folder outside every destination, a stand-in for /etc."""
    import pwd
    exchange = install.destinations["AppData/TextMerge"]
    os.chmod(install.root, 0o755)
    nobody = pwd.getpwnam("nobody")
    os.chown(exchange, nobody.pw_uid, nobody.pw_gid)
    standin = os.path.join(install.root, "etc")
    write(os.path.join(standin, "victim.conf"), b"root's own settings")
    return exchange, standin


def planted_destination_link(install, rng):
    """Root runs the update into a shared folder where an ordinary user planted links to a
    root-owned folder, at the top and one level down. Nothing in that folder may change, and the
    files that would go through the links stay in the update, each link named in an enter(...)
    line. A link root made there itself is followed, as the user's choice."""
    exchange, standin = shared_exchange(install)
    as_user("nobody", "mkdir", os.path.join(exchange, "deep"))
    for link in ("sub", "deep/inner"):
        as_user("nobody", "ln", "-s", standin, os.path.join(exchange, link))
    elsewhere = os.path.join(install.root, "elsewhere")
    os.makedirs(elsewhere)
    os.symlink(elsewhere, os.path.join(exchange, "mine"))
    source = install.source("AppData/TextMerge")
    planted = {os.path.join(source, "sub", "victim.conf"): b"update's victim.conf",
               os.path.join(source, "sub", "new.conf"): b"a new file",
               os.path.join(source, "deep", "inner", "victim.conf"): b"deeper victim.conf"}
    for path, data in planted.items():
        write(path, data)
    write(os.path.join(source, "mine", "ok.txt"), b"through root's own link")
    before = snapshot(standin)
    code, out, err = run(install, timeout=30)
    expect(code == 0, f"exit code {code}")
    expect(snapshot(standin) == before, "the run changed the folder a planted link leads to")
    for path, data in planted.items():
        expect(file_digest(path) == update_tree.digest(data), f"{path} left the update")
    for link in ("sub", "deep/inner"):
        expect(mentions(err, f"enter({os.path.join(exchange, link)}", "folder is a link"),
               f"the link {link} was not named: {err!r}")
    expect(file_digest(os.path.join(elsewhere, "ok.txt")) == update_tree.digest(b"through root's own link"),
           "root's own link was not followed")
    expect(err.count(b"\n") == 2, f"stderr: {err!r}")
    return "planted links not followed, their files kept and named; root's own link followed"


def swapped_destination_folder(install, rng):
    """While root's run copies a large file, an ordinary user swaps a folder of the shared
    destination for a link to a root-owned folder. Nothing there may change. The run may have
    reached the folder before the swap, whatever the test waits for: then the files arrive in the
    folder moved away. Every file it meets behind the link stays in the update, and an enter(...)
    line names the link."""
    large = rng.randbytes(96 << 20)
    files = {"victim.conf": b"update's victim.conf", "new.conf": b"a new file"}
    for attempt in range(STOP_ATTEMPTS):
        if attempt:
            install.renew()
        exchange, standin = shared_exchange(install)
        sub = os.path.join(exchange, "sub")
        as_user("nobody", "mkdir", sub)
        source = install.source("AppData/TextMerge")
        # The large file is copied as the walk reaches it: its copy gives the time to swap.
        copied_as_reached(source, exchange, "a-large", large)
        for name, data in files.items():
            write(os.path.join(source, "sub", name), data)
        before = snapshot(standin)
        process = install.start(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        read_until(process, b"a-large/big.bin")
        # The swap is made with the run stopped within the large file's copy, which comes before
        # the folder in the walk.
        within = stopped_within_copy(process, os.path.join(exchange, "a-large"), len(large))
        swapped = False
        try:
            if within:
                as_user("nobody", "ln", "-s", standin, sub + "-link")
                swapped = swapper("nobody", [(sub, sub + "-away"), (sub + "-link", sub)])()
        finally:
            process.send_signal(signal.SIGCONT)
        rest, err = process.communicate(timeout=60)
        if within:
            break
    else:
        raise Skip(f"the program could not be stopped within the large copy in {STOP_ATTEMPTS} "
                   "attempts: the machine is too busy")
    expect(swapped, "the swap failed")
    expect(process.returncode == 0, f"exit code {process.returncode}")
    expect(snapshot(standin) == before, "the run changed the folder the swapped-in link leads to")
    kept = []
    for name, data in files.items():
        in_update = file_digest(os.path.join(source, "sub", name)) == update_tree.digest(data)
        away = file_digest(os.path.join(sub + "-away", name)) == update_tree.digest(data)
        expect(in_update or away, f"{name} lost")
        if in_update:
            kept.append(name)
    # Which order the run met the swap in shows on disk; the line must match what it did.
    if kept:
        expect(mentions(err, f"enter({sub}", "folder is a link"),
               f"the link was not named, though {kept} stayed in the update: {err!r}")
        return "the link swapped in was not followed; the files stayed in the update, named"
    expect(not mentions(err, "folder is a link"), f"a link named, though every file arrived: {err!r}")
    return "the run held the folder before the swap: the files arrived in the folder moved away"


def unopenable_destination(install, rng):
    """A destination folder that exists but cannot be opened (a link to itself): the line on
    stderr says why, not that creating it failed because it exists; the update keeps its files."""
    spell = os.path.join(install.install, "Spell")
    os.symlink("Spell", spell)
    write(os.path.join(install.source("Spell"), "words.dic"), b"words")
    code, out, err = run(install, timeout=30)
    expect(code == 0, f"exit code {code}")
    expect(file_digest(os.path.join(install.source("Spell"), "words.dic")) == update_tree.digest(b"words"),
           "words.dic left the update")
    lines = [line for line in err.split(b"\n") if b"Spell" in line and b"UpdateDL" not in line]
    expect(lines, f"the destination was not reported: {err!r}")
    expect(not any(b"exists" in line for line in lines), f"misleading: {lines[0].decode()}")
    return lines[0].decode()


# ---- What a power cut could show ----------------------------------------------------------------
# A SIGKILL leaves the page cache in place; a power cut keeps only what was flushed. So the order of
# the program's flushes, renames and removals is read from a trace (strace, or the fault shim's log)
# as events: ("sync", path), ("syncfs", path), ("close", path), ("rename", old, new),
# ("remove", path), ("mkdir", path), successful calls only.

STRACE_PATTERNS = [
    ("sync", re.compile(r'f(?:data)?sync\(\d+<(.*)>\) = 0')),
    ("syncfs", re.compile(r'syncfs\(\d+<(.*)>\) = 0')),
    ("close", re.compile(r'close\(\d+<(.*)>\) = 0')),
    ("rename", re.compile(r'renameat2?\(\d+<(.*?)>, "(.*?)", \d+<(.*?)>, "(.*?)"(?:, \w+)?\) = 0')),
    ("renamepath", re.compile(r'rename\("(.*?)", "(.*?)"\) = 0')),
    ("remove", re.compile(r'unlink\("(.*)"\) = 0')),
    ("removeat", re.compile(r'unlinkat\(\d+<(.*?)>, "(.*?)", 0\) = 0')),
    ("mkdir", re.compile(r'mkdir\("(.*)", \d+\) = 0')),
    ("mkdirat", re.compile(r'mkdirat\(\d+<(.*?)>, "(.*?)", \d+\) = 0')),
]


def strace_events(log):
    events = []
    with open(log) as f:
        for line in f:
            for kind, pattern in STRACE_PATTERNS:
                m = pattern.search(line)
                if not m:
                    continue
                g = m.groups()
                if kind == "rename":
                    events.append(("rename", os.path.join(g[0], g[1]), os.path.join(g[2], g[3])))
                elif kind in ("removeat", "mkdirat"):
                    events.append((kind[:-2], os.path.join(*g)))
                else:
                    events.append(("rename" if kind == "renamepath" else kind,) + g)
                break
    return events


SHIM_KINDS = {"file_flush": "sync", "folder_flush": "sync", "fs_flush": "syncfs", "close": "close",
              "rename": "rename", "remove": "remove", "mkdir": "mkdir"}


def shim_log(log):
    """The fault shim's log: (events of the calls that succeeded, [(kind, path, number of events
    before it) of calls made to fail], {kind: calls made})."""
    events, injected, counts = [], [], {}
    if not os.path.exists(log):
        return events, injected, counts
    with open(log, "rb") as f:
        for line in f.read().decode(errors="surrogateescape").splitlines():
            head, *paths = line.split("\t")
            kind, result, error, *mark = head.split(" ")
            counts[kind] = counts.get(kind, 0) + 1
            if mark:
                injected.append((kind, paths[0] if paths else "", len(events)))
            if error == "0" and int(result) >= 0 and kind in SHIM_KINDS:
                events.append((SHIM_KINDS[kind],) + tuple(paths))
    return events, injected, counts


def names_in_order(path):
    """Whether the file system of `path` records changes to names on disk in the order they were
    made (XFS, ext3/4 with a journal), told as the program tells it: there a rename never reaches
    the disk before a folder made before it, and the program flushes no folder before its renames."""
    try:
        status = os.stat(path)
        kind = subprocess.run(["stat", "-f", "-c", "%t", path], capture_output=True, text=True).stdout.strip()
        if kind == "58465342":
            return True
        if kind != "ef53":
            return False
        device = os.readlink(f"/sys/dev/block/{os.major(status.st_dev)}:{os.minor(status.st_dev)}")
    except OSError:
        return False
    return os.path.exists(f"/proc/fs/jbd2/{os.path.basename(device)}-8")


def removals_not_durable(events, moves, chains=None, in_order=False):
    """The sources removed before their copy was safe on disk. `moves` maps each source to its
    destination folder. A copy is safe once its data was flushed (its own flush, or a flush of the
    whole file system after the copy was closed) before its rename, and its folder was flushed
    after the rename. Then every folder created on its way must be recorded in its parent; with
    `chains` (source -> the job's destination folder), every folder from the copy's own up to the
    job's destination folder must be recorded in its parent by a flush of this run, whoever created
    it. A source renamed onto its target itself (moved, not copied) needs its data flushed before
    the rename, the folders created on its way recorded before it (`in_order`: made before it, on
    a file system that records changes to names in order), and the folder it went to and the folder
    it left flushed after it. Returns one line per fault."""
    faults = []
    synced, renamed, created, removed, moved = {}, {}, {}, {}, {}
    closed, whole_fs_synced = {}, []  # each tree lives on one file system
    for i, event in enumerate(events):
        if event[0] == "sync":
            synced.setdefault(event[1], []).append(i)
        elif event[0] == "syncfs":
            whole_fs_synced.append(i)
        elif event[0] == "close":
            closed[event[1]] = i
        elif event[0] == "rename":
            old, new = event[1], event[2]
            # A moved source was written before the run; a copy when it was closed.
            written = -1 if old in moves else closed.get(old, i)
            if not (any(t < i for t in synced.get(old, []))
                    or any(written < t < i for t in whole_fs_synced)):
                faults.append(f"{old} renamed to {new} before its data was flushed")
            renamed[new] = i
            if old in moves:
                moved[old] = i
        elif event[0] == "mkdir":
            created[event[1]] = i
        elif event[0] == "remove":
            removed[event[1]] = i
    for src, folder in moves.items():
        if src not in removed and src not in moved:
            continue
        if src in moved:
            at = moved[src]
            for changed, what in ((folder, "went to"), (os.path.dirname(src), "left")):
                if not any(at < t for t in synced.get(changed, [])):
                    faults.append(f"{src} moved, and the folder it {what} never flushed after it")
        else:
            gone = removed[src]
            target = os.path.join(folder, os.fsdecode(fold(os.path.basename(src))))
            since = renamed.get(target)
            if since is None or since > gone:
                # An earlier run may have put the copy in place; its folder must be flushed all the same.
                since = -1 if os.path.exists(target) else gone
            if not any(since < t < gone for t in synced.get(folder, [])):
                faults.append(f"{src} removed before the folder holding its copy was flushed")
        path = folder
        top = chains.get(src) if chains else None
        while path in created or (top is not None and len(path) >= len(top)):
            parent = os.path.dirname(path)
            # A move waits for the folders made for it; other folders of its chain may follow it.
            deadline = (moved[src] if path in created else len(events)) if src in moved else removed[src]
            ordered = in_order and src in moved and path in created and created[path] < moved[src]
            if not ordered and not any(created.get(path, -1) < t < deadline for t in synced.get(parent, [])):
                faults.append(f"{src} removed before the folder {path} was recorded in {parent}")
            if path == top:
                break
            path = parent
    return faults


def small_update(install, rng):
    """Seven files in three jobs, into new and existing folders, some replacing older versions;
    the first is copied, as it has a second link. Returns [(source, destination, new digest, old digest)]."""
    files = []
    write(os.path.join(install.install, "Spell", "a.dic"), b"old a")
    write(os.path.join(install.install, "Templates", "Styles", "body.dot"), b"old body")
    for job, names in (("Spell", ["a.dic", "Sub/B.dic", "Sub/deeper/c.dic"]),
                       ("Templates", ["normal.dot", "Styles/body.dot"]),
                       ("Exec/x86", ["tool.exe", "bin/lib.dll"])):
        for name in names:
            src = os.path.join(install.source(job), name)
            data = rng.randbytes(rng.choice([100, 70000]))
            write(src, data)
            dest = os.path.join(os.path.dirname(os.path.join(install.destinations[job], name)),
                                os.fsdecode(fold(os.path.basename(name))))
            files.append((src, dest, update_tree.digest(data), file_digest(dest)))
    # A second link, outside every job, keeps one file from being renamed: it is copied even
    # beside its destination, so the copy path's order is checked without a second file system.
    os.link(files[0][0], os.path.join(install.update, "second-link"))
    return files


def move_plan(install, files):
    """For removals_not_durable: each source's destination folder, and its job's destination."""
    moves = {src: os.path.dirname(dest) for src, dest, _, _ in files}
    chains = {}
    for src in moves:
        for job, destination in install.destinations.items():
            if src.startswith(install.source(job) + os.sep):
                chains[src] = destination
    return moves, chains


def durable_before_removal(install, rng):
    """What a SIGKILL cannot show, a power cut could: the program's system calls, traced, must put
    each copy's data on disk before its rename (its own flush, or a flush of the whole file system
    after the copy was closed), and the rename (and any folder created for it) on disk before the
    update copy is removed."""
    if shutil.which("strace") is None:
        raise Skip("strace is not installed")
    files = small_update(install, rng)
    moves, _ = move_plan(install, files)
    log = os.path.join(install.root, "trace")
    # LeakSanitizer cannot work under ptrace; the other sanitizers still do. The trace sees
    # system calls only, not the operations of the kernel's submission ring: the program makes
    # plain calls here.
    env = install.environment(
        {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])),
         "APPLY_UPDATE_PLAIN_IO": "1"})
    done = subprocess.run(["strace", "-f", "-y", "-qq", "-o", log, "-e",
                           "trace=fsync,fdatasync,syncfs,close,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat",
                           install.program], env=env, capture_output=True, timeout=60)
    expect(done.returncode == 0, f"exit code {done.returncode}: {done.stderr[-500:]!r}")
    events = strace_events(log)
    removed = {e[1] for e in events if e[0] in ("remove", "rename")}
    for src in moves:
        expect(src in removed, f"{src} was neither removed nor moved")
    faults = removals_not_durable(events, moves, in_order=names_in_order(install.root))
    expect(not faults, "\n".join(faults))
    return f"{len(moves)} files left the update, each after its data, its rename and its folders were on disk"


def durable_on_journal(install, rng):
    """durable_before_removal on ext4 with a journal, a file system that records changes to names
    in order: there the run flushes the update's data once, before its first rename, lets later
    jobs rely on that flush, and flushes the folders it changed once, at its end. Each move must
    still have its data flushed before it and both its folders flushed after it."""
    def scenario(inner):
        expect(names_in_order(inner.root), "the image's ext4 shows no journal under /proc/fs/jbd2")
        return durable_before_removal(inner, rng)
    return on_loop_image(install, ["mkfs.ext4", "-q", "-F"], 64 << 20, "defaults", scenario)


# ---- Each step of the batch failing in turn -----------------------------------------------------

def reported(stderr, src, dest):
    """True when stderr accounts for a file kept in the update: a line naming it (under its own
    name or its destination's), or a failed flush of a folder its copy depends on."""
    names = {fold(os.path.basename(src)), fold(os.path.basename(dest))}
    for line in stderr.split(b"\n"):
        if any(n in fold(line) for n in names):
            return True
        if line.startswith(b"flush("):
            flushed = line[len(b"flush("):line.rfind(b"): ")].rstrip(b"/")
            if os.fsencode(dest).startswith(flushed + b"/") or os.fsencode(src).startswith(flushed + b"/"):
                return True
    return False


def shim_environment(shim, log, faults=None, refuse_copy_range=False):
    env = {"LD_PRELOAD": shim, "APPLY_UPDATE_FAULT_LOG": log,
           # The shim comes before the sanitizers' runtime; they work all the same.
           "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                  "verify_asan_link_order=0"]))}
    if faults:
        env["APPLY_UPDATE_FAULT"] = ",".join(faults)
    if refuse_copy_range:
        env["APPLY_UPDATE_FAULT_REFUSE_COPY_RANGE"] = "1"
    return env


def check_after_fault(install, files, code, err, events, injected, strict_chain):
    """After a run with a failing call: nothing lost, each kept file reported, every removal
    durable. A failed flush excuses no removal and no move: a copy's source stays in the update
    whenever a flush it depends on failed. Only a move already made, whose folder's flush failed
    after its rename, cannot be taken back; its line says so. Returns the number of files kept."""
    expect(code == 0, f"exit code {code}: {err!r}")
    kept = 0
    for src, dest, new, old in files:
        src_now, dest_now = file_digest(src), file_digest(dest)
        expect(dest_now in (old, new), f"destination neither old nor new: {dest}")
        if src_now is None:
            expect(dest_now == new, f"file lost: {src} gone and {dest} is not its copy")
            continue
        kept += 1
        expect(src_now == new, f"update file changed: {src}")
        expect(reported(err, src, dest), f"kept in the update without a line on stderr: {src}")
    moves, chains = move_plan(install, files)
    renamed_at = {event[1]: i for i, event in enumerate(events)
                  if event[0] == "rename" and event[1] in moves}
    excused = []
    for src, dest, _, _ in files:
        if file_digest(src) is not None or src not in renamed_at:
            continue
        # The folders whose flush records the move: those it went to, up to the job's destination
        # folder and its parent, and the one it left.
        folders, path = {os.path.dirname(src)}, os.path.dirname(dest)
        while True:
            folders.add(path)
            if path == os.path.dirname(chains.get(src, path)) or path == os.path.dirname(path):
                break
            path = os.path.dirname(path)
        if any(kind == "folder_flush" and at > renamed_at[src] and path.rstrip("/") in folders
               for kind, path, at in injected):
            expect(reported(err, src, dest), f"{src} moved, its folder's flush failed, and no line says so")
            excused.append(src)
    faults = [f for f in removals_not_durable(events, moves, chains if strict_chain else None,
                                              in_order=names_in_order(install.root))
              if not any(f.startswith(f"{src} moved") or f.startswith(f"{src} removed before the folder ")
                         for src in excused)]
    expect(not faults, "\n".join(faults))
    return kept


def check_complete(install, files, code, out, err):
    expect(code == 0 and not err, f"the re-run did not complete: exit {code}, stderr {err!r}")
    for src, dest, new, _ in files:
        expect(file_digest(src) is None and file_digest(dest) == new, f"the re-run did not move {src}")
    no_temporaries(install.root)


FAULT_KINDS = ["file_flush", "folder_flush", "fs_flush", "rename", "remove", "write", "copy_range"]


def failing_calls(kind, shim):
    """Runs the small update once per call of `kind` the program makes, that call failing, then
    once more without a fault. Each file system call of that kind is counted by a first run."""
    def prepared():
        install = new_install()
        import random
        return install, small_update(install, random.Random(8))

    # Copies go through write only where the kernel refuses copy_file_range; file flushes are
    # made only where the file system refuses to be flushed whole (if the program works so).
    refuse = kind == "write"
    base = []
    for attempt in ([], ["fs_flush:*"]) if kind == "file_flush" else ([],):
        install, files = prepared()
        log = os.path.join(install.root, "count.log")
        install.run(env=shim_environment(shim, log, attempt, refuse), timeout=60)
        calls = shim_log(log)[2].get(kind, 0)
        install.remove()
        base = attempt
        if calls:
            break
    if not calls:
        return f"{kind}: the program makes no such call"
    kept_total = lost = 0
    for index in range(calls):
        install, files = prepared()
        try:
            log = os.path.join(install.root, "fault.log")
            code, out, err = install.run(
                env=shim_environment(shim, log, base + [f"{kind}:{index}"], refuse), timeout=60)
            events, injected, _ = shim_log(log)
            expect(any(k == kind for k, *_ in injected), f"{kind} call {index} never came")
            try:
                kept_total += check_after_fault(install, files, code, err, events, injected,
                                                strict_chain=kind == "folder_flush")
            except Fault as fault:
                lost += sum(1 for src, dest, new, _ in files
                            if file_digest(src) is None and file_digest(dest) != new)
                raise Fault(f"{kind} call {index} ({injected}) failing: {fault}")
            rerun_log = os.path.join(install.root, "rerun.log")
            code, out, err = install.run(env=shim_environment(shim, rerun_log), timeout=60)
            check_complete(install, files, code, out, err)
            # The re-run must flush the folders the failed run created, as a run after a crash must.
            moves, chains = move_plan(install, files)
            faults = removals_not_durable(shim_log(rerun_log)[0], moves,
                                          chains if kind == "folder_flush" else None,
                                          in_order=names_in_order(install.root))
            expect(not faults, f"re-run after {kind} call {index} failed: " + "\n".join(faults))
        except Fault:
            if not KEEP:
                install.remove()
            else:
                print(f"tree kept at {install.root}")
            raise
        install.remove()
    return f"{calls} {kind} calls failed in turn, {kept_total} files kept and reported, files lost: {lost}"


def failure_lines_in_job_order(install, rng):
    """Failures found while a job's files are put in place (a rename that fails) and while they
    are made durable (a removal that fails) come out with their job's lines, after them and before
    any line of the next job: also when the next job writes its lines early, before a large copy,
    and when its first line is a failure (a linked folder) or a failure follows its lines at once
    (a case twin). Standard error written into the pipe of standard output shows every line of a
    job before those of the next, and a job's rename failure before its removal failure."""
    if SHIM is None or not os.path.exists(SHIM):
        raise Skip("the fault shim was not built (--shim)")
    jobs = ["AppData/Config", "Orvanta", "Spell", "Templates"]
    config, orvanta, spell, templates = (install.source(job) for job in jobs)
    write(os.path.join(config, "a.dat"), b"a.dat")
    # A second link makes a file a copy on any layout: its source is removed once it is durable.
    # Spell's first file is large: its line is written before it is copied.
    for folder, name, data in [(config, "b.dat", b"b.dat"), (orvanta, "c.dat", b"c.dat"),
                               (spell, "0-large.dat", rng.randbytes(2 << 20))]:
        write(os.path.join(folder, name), data)
        os.link(os.path.join(folder, name), os.path.join(install.update, name + "-link"))
    write(os.path.join(spell, "s.dat"), b"s.dat")
    # Templates' first line is a failure: a linked folder, listed before its files.
    os.makedirs(templates, exist_ok=True)
    os.symlink(install.update, os.path.join(templates, "0-linked"))
    for name in ["A.txt", "a.txt", "t.dat"]:
        write(os.path.join(templates, name), name.encode())
    log = os.path.join(install.root, "fault.log")
    env = shim_environment(SHIM, log, ["rename:0", "remove:*"])
    done = subprocess.run(install.command(), cwd=install.root, env=install.environment(env),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60)
    expect(done.returncode == 0, f"exit code {done.returncode}")
    lines = [line for line in done.stdout.decode().splitlines() if line and not line.startswith("macro: ")]
    prefixes = [(folder + "/", index) for index, job in enumerate(jobs)
                for folder in (install.source(job), install.destinations[job])]

    def job_of(line):
        path = line[len("Moving: "):] if line.startswith("Moving: ") else line[line.find("(") + 1:]
        matches = [(len(prefix), index) for prefix, index in prefixes if path.startswith(prefix)]
        expect(matches, f"a line of no job: {line!r}")
        return max(matches)[1]

    order = [job_of(line) for line in lines]
    expect(order == sorted(order), "a line of one job among those of another: " + repr(lines))
    failures = [line for line in lines if not line.startswith("Moving: ")]
    first = {what: next((i for i, line in enumerate(failures) if line.startswith(what[0] + "(")
                         and what[1] in line), None)
             for what in [("copy", "a.dat"), ("remove", "b.dat"), ("remove", "c.dat"),
                          ("remove", "0-large.dat"), ("enter", "0-linked")]}
    expect(None not in first.values(), "a failure without its line: " + repr(failures))
    expect(first[("copy", "a.dat")] < first[("remove", "b.dat")],
           "a job's rename failure must come before its removal failure: " + repr(failures))
    expect(any("a.txt" in line and "same name" in line for line in failures),
           "the case twin has no line: " + repr(failures))
    for folder, name in [(config, "a.dat"), (config, "b.dat"), (orvanta, "c.dat")]:
        expect(file_digest(os.path.join(folder, name)) == update_tree.digest(name.encode()),
               f"{name} left the update though its move failed")
    expect(os.path.exists(os.path.join(spell, "0-large.dat")),
           "0-large.dat left the update though its removal failed")
    return f"{len(lines)} lines in job order"


def fault_case(kind):
    def scenario(install, rng):
        install.remove()  # each fault run makes its own install
        if SHIM is None or not os.path.exists(SHIM):
            raise Skip("the fault shim was not built (--shim)")
        return failing_calls(kind, SHIM)
    scenario.__doc__ = f"Every {kind} call of a small update fails in turn."
    return scenario


SCENARIOS = {
    "disk_full": (disk_full, True),
    "read_only_destination": (read_only_destination, True),
    "vanishing_source": (vanishing_source, False),
    "special_files": (special_files, False),
    "links_in_update_tree": (links_in_update_tree, False),
    "links_as_destination_files": (links_as_destination_files, False),
    "linked_source_folders": (linked_source_folders, False),
    "odd_names": (odd_names, False),
    "deep_tree": (deep_tree, False),
    "destination_is_source": (destination_is_source, False),
    "destination_inside_source": (destination_inside_source, False),
    "durable_before_removal": (durable_before_removal, False),
    "durable_on_journal": (durable_on_journal, True),
    "failing_disk": (failing_disk, True),
    "grpid_destination": (grpid_destination, True),
    "project_destination": (project_destination, True),
    "whole_second_writer": (whole_second_writer, True),
    "changing_source": (changing_source, False),
    "swapped_source_folder": (swapped_source_folder, False),
    "nonblocking_output": (nonblocking_output, False),
    "update_file_named_like_lock": (update_file_named_like_lock, False),
    "case_twin_destinations_foreseen": (case_twin_destinations_foreseen, False),
    "dotless_settings_name": (dotless_settings_name, False),
    "look_alike_temporary": (look_alike_temporary, False),
    "double_start": (double_start, False),
    "few_descriptors": (few_descriptors, False),
    "folders_left_behind": (folders_left_behind, False),
    "leftover_beside_new_folder": (leftover_beside_new_folder, False),
    "case_variant_siblings": (case_variant_siblings, False),
    "case_twins": (case_twins, False),
    "failure_lines_in_job_order": (failure_lines_in_job_order, False),
    "held_for_writing": (held_for_writing, False),
    "foreign_writer": (foreign_writer, False),
    "same_size_rewrite": (same_size_rewrite, False),
    "opened_for_writing_in_batch": (opened_for_writing_in_batch, False),
    "bind_mounted_destination": (bind_mounted_destination, True),
    "unreadable_source": (unreadable_source, False),
    "pinned_destination": (pinned_destination, False),
    "pinned_destination_files": (pinned_destination_files, False),
    "kept_after_copy": (kept_after_copy, False),
    "linked_across_jobs": (linked_across_jobs, False),
    "foreseen_order": (foreseen_order, False),
    "kept_source_in_folders_way": (kept_source_in_folders_way, False),
    "planted_destination_link": (planted_destination_link, False),
    "swapped_destination_folder": (swapped_destination_folder, False),
    "unopenable_destination": (unopenable_destination, False),
    "killed_run_leftover": (killed_run_leftover, False),
    "locked_source": (locked_source, False),
    "dry_run_beside_run": (dry_run_beside_run, False),
    "lock_held_by_run": (lock_held_by_run, False),
    "lock_entry_unusable": (lock_entry_unusable, False),
    "two_machines": (two_machines, False),
}
# The cases that the Windows program, run under Wine, can show; `mounts` are Linux's own.
WINE_CASES = ["changing_source", "swapped_source_folder", "dotless_settings_name",
              "look_alike_temporary", "double_start", "killed_run_leftover", "locked_source",
              "dry_run_beside_run", "lock_held_by_run", "lock_entry_unusable", "two_machines",
              "unopenable_destination"]
SCENARIOS.update({f"faults_{kind}": (fault_case(kind), False) for kind in FAULT_KINDS})

# Cases that catch faults not mended yet: each reports SKIPPED, with the fault it waits for, so
# that CI stays green until the mend lands; the mend removes its cases from here. They still run
# with APPLY_UPDATE_KNOWN_OPEN=1 (or a comma-separated list of case names).
KNOWN_OPEN = {}

PROGRAM = None  # the program under test
SHIM = None     # the fault shim, built with the tests
WINE = None     # the Wine command, when the program is the Windows one
HOLDER = None   # a Windows program that holds a file open, for the Wine cases
KEEP = False    # keep the tree of a failure
CROSS = False   # the update on a file system of its own: every file is copied, none renamed
                # (set by the variant that runs)


def new_install():
    return update_tree.WineInstall(PROGRAM, WINE) if WINE else update_tree.Install(PROGRAM, cross=CROSS)


def test_name(case):
    """The case's name as CTest knows it, and as KNOWN_OPEN lists it."""
    return f"wine.{case}" if WINE else case


def known_open(case):
    wanted = os.environ.get("APPLY_UPDATE_KNOWN_OPEN", "")
    name = test_name(case)
    return name in KNOWN_OPEN and wanted != "1" and name not in wanted.split(",")


# The ways a scenario can be run, each in turn in one process: {name: (the program's environment,
# the update on a file system of its own)}. default: the update beside its destinations, the
# batch's operations through the kernel's submission ring where it has one; plain_io: the same
# with plain calls, the path a kernel without the ring takes (the fault library's own scenarios
# make plain calls always: it refuses the ring); cross: the update on a tmpfs of its own, so that
# every file is copied (needs root, for the mount).
VARIANTS = {
    "default": ({}, False),
    "plain_io": ({"APPLY_UPDATE_PLAIN_IO": "1"}, False),
    "cross": ({}, True),
}


def label(case, variant):
    return case if variant == "default" else f"{case} [{variant}]"


def run_variant(case, variant):
    """Runs `case` once in `variant`, in a new install, and prints how it ended: returns 0 when it
    passed, SKIP or 1."""
    global CROSS
    import random
    environment, CROSS = VARIANTS[variant]
    name = label(case, variant)
    saved = {key: os.environ.get(key) for key in environment}
    os.environ.update(environment)
    scenario, _ = SCENARIOS[case]
    install = new_install()
    try:
        result = scenario(install, random.Random(4))
        print(f"{name}: passed ({result})")
        install.remove()
        return 0
    except Skip as reason:
        print(f"SKIPPED {name}: {reason}")
        install.remove()
        return SKIP
    except Fault as fault:
        print(f"{name}: FAILED: {fault}")
        if KEEP:
            print(f"tree kept at {install.root}")
        else:
            install.remove()
        return 1
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def main():
    global PROGRAM, SHIM, WINE, HOLDER, KEEP
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--shim", help="the fault-injection library (libfault_shim.so)")
    parser.add_argument("--wine", help="run the Windows program under this Wine command")
    parser.add_argument("--holder", help="the Windows program hold_file.exe, for the Wine cases")
    parser.add_argument("--case", choices=sorted(SCENARIOS))
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the tree after a failure")
    parser.add_argument("--variants", default="default",
                        help="comma-separated, run in turn: default (the update beside its "
                             "destinations, so files are renamed where they may be), plain_io (the "
                             "same with the batch's operations as plain calls), cross (the update "
                             "on a tmpfs of its own, so all are copied)")
    args = parser.parse_args()
    if args.list:
        print("\n".join(f"{name}  (known open: {KNOWN_OPEN[name]})" if name in KNOWN_OPEN else name
                        for name in SCENARIOS))
        return 0
    variants = args.variants.split(",")
    unknown = [v for v in variants if v not in VARIANTS]
    if unknown or not args.case:
        parser.error(f"unknown variants {unknown}" if unknown else "--case is needed")
    PROGRAM = os.path.abspath(args.program)
    SHIM = os.path.abspath(args.shim) if args.shim else None
    KEEP = args.keep
    WINE = args.wine
    HOLDER = os.path.abspath(args.holder) if args.holder else None
    if WINE and args.case not in WINE_CASES:
        print(f"SKIPPED {args.case}: runs only against the Linux program")
        return SKIP
    if WINE and shutil.which(WINE) is None:
        print(f"SKIPPED {args.case}: {WINE} is not installed")
        return SKIP
    if not WINE and args.case == "locked_source":
        print(f"SKIPPED {args.case}: a file held without sharing is a Windows case")
        return SKIP
    if known_open(args.case):
        name = test_name(args.case)
        print(f"SKIPPED {name}: not mended yet: {KNOWN_OPEN[name]} "
              f"(run it with APPLY_UPDATE_KNOWN_OPEN={name})")
        return SKIP
    _, mounts = SCENARIOS[args.case]
    needs_mounts = [v for v in variants if mounts or VARIANTS[v][1]]
    codes = []
    if needs_mounts:
        # The whole run moves into a private mount namespace, every variant with it; where that
        # cannot be, the variants that mount nothing still run here.
        reason = update_tree.in_private_mounts(sys.argv)
        if isinstance(reason, int):
            return reason
        if isinstance(reason, str):
            for variant in needs_mounts:
                print(f"SKIPPED {label(args.case, variant)}: {reason}")
                codes.append(SKIP)
            variants = [v for v in variants if v not in needs_mounts]
    codes += [run_variant(args.case, variant) for variant in variants]
    if 1 in codes:
        return 1
    return SKIP if all(code == SKIP for code in codes) else 0


if __name__ == "__main__":
    sys.exit(main())
