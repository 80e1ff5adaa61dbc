#!/usr/bin/env python3
# wine_crash_test.py - the Windows program replacing itself under Wine, killed at every file change.
#
# Job 9 brings a new apply-update.exe (the running program's own file) and a new version of a
# library that a running host holds. A first run goes through undisturbed while an inotify watch
# on the folders records every file change it makes; then, for each change in turn, a fresh
# installation is run and the program's Wine process is killed with SIGKILL as soon as the watch
# sees that change (the kill lands a moment later, or some changes later: the watch reports, it
# does not stop the program). After each kill, after the next run with the host still running, and
# after a run once the host has ended: nothing is lost or torn, and at the end every aside file is
# swept. A state without apply-update.exe at the program's path, or without the library, must fall
# between the two renames that replace it, which must follow each other with no other file change
# between them; without the program, the test then recovers as docs/reliability.md tells a person
# to.
#
#   wine_crash_test.py --program build/windows/apply-update.exe --holder .../holder.exe
#                      --library .../held_library.dll [--wine wine] [--show-names]
# Run it through `ctest --preset windows`, whose fixture makes a fresh Wine prefix (WINEPREFIX).
import argparse
import ctypes
import ctypes.util
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_tree  # noqa: E402
from update_tree import digest, file_digest, is_windows_temporary  # noqa: E402

SKIP = 77
SHOW_NAMES = False  # --show-names: temporary names in full, and the undisturbed run's changes
ASIDE_RECORD = "~apply-update-aside.txt"
PROGRAM = "apply-update.exe"
LIBRARY = "Helper.dll"

# The inotify events that are changes of a file or folder (<sys/inotify.h>).
IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE = 0x2, 0x4, 0x8
IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x40, 0x80, 0x100, 0x200
IN_NONBLOCK, IN_CLOEXEC = 0o4000, 0o2000000
CHANGES = IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
EVENT_NAMES = [(IN_CREATE, "create"), (IN_CLOSE_WRITE, "written"), (IN_ATTRIB, "attributes"),
               (IN_MOVED_FROM, "renamed from"), (IN_MOVED_TO, "renamed to"), (IN_DELETE, "deleted")]


class Fault(Exception):
    pass


class Skip(Exception):
    pass


class Watch:
    """An inotify watch on a few folders, through the C library (no package needed)."""

    def __init__(self, folders):
        name = ctypes.util.find_library("c")
        self.libc = ctypes.CDLL(name, use_errno=True)
        if not hasattr(self.libc, "inotify_init1"):
            raise Skip("the C library has no inotify")
        self.fd = self.libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0:
            raise Skip(f"inotify_init1: {os.strerror(ctypes.get_errno())}")
        self.folders = {}
        for folder in folders:
            wd = self.libc.inotify_add_watch(self.fd, os.fsencode(folder), CHANGES)
            if wd < 0:
                raise Skip(f"inotify_add_watch({folder}): {os.strerror(ctypes.get_errno())}")
            self.folders[wd] = folder

    def close(self):
        os.close(self.fd)

    def read(self, timeout):
        """The changes reported within `timeout` seconds (none when nothing came):
        [(folder, name, event)]."""
        if not select.select([self.fd], [], [], timeout)[0]:
            return []
        try:
            data = os.read(self.fd, 1 << 16)
        except BlockingIOError:
            return []
        changes = []
        offset = 0
        while offset < len(data):
            wd, mask, _cookie, length = struct.unpack_from("iIII", data, offset)
            name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode(errors="replace")
            offset += 16 + length
            if wd in self.folders:
                event = next((text for bit, text in EVENT_NAMES if mask & bit), hex(mask))
                changes.append((os.path.basename(self.folders[wd]), name, event))
        return changes


def describe(change):
    folder, name, event = change
    if is_windows_temporary(name) and not SHOW_NAMES:
        name = "~apply-update-<temporary>.tmp"
    return f"{folder}/{name} {event}"


class Host:
    """The host program (tests/support/win32/holder.cpp) running from the installation, with the
    library loaded, until end() is called."""

    def __init__(self, install, scratch):
        self.install = install
        self.ready = os.path.join(scratch, "host-ready")
        self.stop = os.path.join(scratch, "host-stop")
        for path in (self.ready, self.stop):
            if os.path.exists(path):
                os.remove(path)
        self.process = subprocess.Popen(
            install.command()[:-1] + [os.path.join(install.install, "Host.exe"),
                                      install.os_path(self.ready), install.os_path(self.stop),
                                      "load", install.os_path(os.path.join(install.install, LIBRARY))],
            env=install.environment(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while not os.path.exists(self.ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise Fault(f"the host did not start (exit {self.process.poll()})")
            time.sleep(0.02)

    def end(self):
        if self.process is None:
            return
        with open(self.stop, "w"):
            pass
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None


class Round:
    """One fresh installation: the program, the host and the library the host loads, in the
    program's folder; job 9's update brings new versions of the program and the library. (Plain
    files under kills are the Linux crash test's; here each kill point costs seconds of Wine.)"""

    def __init__(self, install, program, holder, library):
        self.install = install
        shutil.rmtree(install.install, ignore_errors=True)
        os.makedirs(install.install)
        with open(program, "rb") as f:
            program_image = f.read()
        with open(library, "rb") as f:
            library_image = f.read()
        shutil.copyfile(holder, os.path.join(install.install, "Host.exe"))
        source = install.source("Exec/x86")
        # Old and new told apart by what trails the image: Windows loads either.
        files = [(PROGRAM, program_image, program_image + b"new updater"),
                 (LIBRARY, library_image, library_image + b"new library")]
        self.moves = []
        for name, old, new in files:
            dest = os.path.join(install.install, name)
            if old is not None:
                update_tree.write(dest, old)
            update_tree.write(os.path.join(source, name), new)
            self.moves.append({"name": name, "src": os.path.join(source, name),
                               "old": None if old is None else digest(old), "new": digest(new)})
        self.kept = {os.path.join(install.install, "Host.exe"): file_digest(holder)}

    def check(self, final):
        """The state on disk now: faults raised; returns the names of the moved files whose
        destination path is empty."""
        folder = self.install.install
        temporaries = {}
        record = False
        for name in os.listdir(folder):
            if is_windows_temporary(name):
                temporaries[name] = file_digest(os.path.join(folder, name))
            elif name == ASIDE_RECORD:
                record = True
        faults = []
        empty = []
        names = {}
        for name in os.listdir(folder):
            names.setdefault(name.lower(), []).append(name)
        for m in self.moves:
            # Windows finds a file whatever the case of its name: a file that was missing when a
            # run came to it gets the name in the program's case.
            found = names.get(m["name"].lower(), [])
            if len(found) > 1:
                faults.append(f"two files for one name: {found}")
            src = file_digest(m["src"])
            dest = file_digest(os.path.join(folder, found[0])) if found else None
            if dest is not None and dest not in (m["old"], m["new"]):
                faults.append(f"torn: {m['name']} is neither its old nor its new version")
            if src is not None and src != m["new"]:
                faults.append(f"update file changed: {m['name']}")
            if m["new"] not in (src, dest) and m["new"] not in temporaries.values():
                faults.append(f"lost: the new {m['name']} is nowhere")
            if dest is None and m["old"] is not None:
                empty.append(m["name"])
                # Between the two renames the old file is aside, under a temporary name.
                if m["old"] not in temporaries.values():
                    faults.append(f"lost: {m['name']} is missing and its old version is nowhere")
            if final and (src is not None or dest != m["new"]):
                faults.append(f"not moved by the completed runs: {m['name']}")
        for path, want in self.kept.items():
            if file_digest(path) != want:
                faults.append(f"changed or gone: {path}")
        known = {m["name"].lower() for m in self.moves} | {"host.exe"}
        for name in os.listdir(folder):
            # The program makes the destination folders of the jobs it runs.
            if name in ("UpdateDL", "Orvanta", "Spell", "Templates") and os.path.isdir(os.path.join(folder, name)):
                continue
            # A killed run's lock file, free, which the next run takes over and removes.
            if name == "~apply-update.lock" and not final:
                continue
            if name.lower() not in known and not is_windows_temporary(name) and name != ASIDE_RECORD:
                faults.append(f"unexpected file: {name}")
        source = self.install.source("Exec/x86")
        if os.path.isdir(source):
            strays = sorted(set(os.listdir(source)) - {os.path.basename(m["src"]) for m in self.moves})
            if strays:
                faults.append(f"unexpected files in the update: {strays}")
        if final and temporaries:
            faults.append(f"aside or temporary files not swept: {sorted(temporaries)}")
        if final and record:
            faults.append("the aside record is left though nothing is aside")
        if faults:
            raise Fault("\n".join(faults))
        return empty


def run(install, watch, kill_at=None):
    """Runs the program; with `kill_at`, kills its Wine process with SIGKILL once the watch has
    seen that many changes. Returns (killed, every change seen, how many the kill came after).
    The program ends with exit code 1 only after printing its start-up failure line: exit code 1
    with nothing on either stream is Wine's start of the process failing (seen now and then here,
    in whole runs of the suite), so that run is started again, with a line saying so."""
    changes = []
    for attempt in range(1, 4):
        killed, more, killed_after, code, out, err = run_once(install, watch, kill_at)
        if killed_after is not None:
            killed_after += len(changes)
        changes += more
        if killed or code != 1 or out or err or attempt == 3:
            break
        print(f"  a run ended with exit 1 and no output, which the program never gives: Wine's "
              f"start of it failed; started again", flush=True)
    if not killed and code != 0:
        raise Fault(f"a run ended with exit {code}: {err.decode(errors='replace')}")
    return killed, changes, killed_after


def run_once(install, watch, kill_at):
    """One run of run(): (killed, changes, killed after, exit code, standard output's first
    bytes, standard error)."""
    with tempfile.TemporaryFile() as out_file:
        process = install.start(stdout=out_file, stderr=subprocess.PIPE)
        changes = []
        killed_after = None
        deadline = time.monotonic() + 300
        while process.poll() is None:
            changes += watch.read(0.05)
            if kill_at is not None and killed_after is None and len(change_points(changes)) >= kill_at:
                process.send_signal(signal.SIGKILL)
                killed_after = len(changes)
            if time.monotonic() > deadline:
                process.kill()
                raise Fault("a run did not end within 300 s")
        err = process.stderr.read()
        process.stderr.close()
        process.wait()
        out_file.seek(0)
        out = out_file.read(4096)
    time.sleep(0.05)
    while True:
        more = watch.read(0)
        if not more:
            break
        changes += more
    killed = process.returncode == -signal.SIGKILL
    return killed, changes, killed_after, process.returncode, out, err


def change_points(changes):
    """The changes a kill is aimed after: a rename counts once (as its "renamed to"), and a run of
    the same change to one file once (Wine's server opens a file for writing before it checks the
    sharing, so every refused open of a held file closes a writable descriptor)."""
    points = []
    for i, change in enumerate(changes):
        if change[2] == "renamed from" or (i and changes[i - 1] == change):
            continue
        points.append(i)
    return points


def replacement_window(changes, name):
    """The positions of the two renames that replace the file in use `name`: the file renamed
    away, and the new copy renamed onto its name (None when not yet). None when the run did not
    set the file aside."""
    away = next((i for i, c in enumerate(changes) if c[1] == name and c[2] == "renamed from"), None)
    if away is None:
        return None
    back = next((i for i in range(away + 1, len(changes))
                 if changes[i][1].lower() == name.lower() and changes[i][2] == "renamed to"), None)
    return away, back


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--holder", required=True, help="the host program, holder.exe")
    parser.add_argument("--library", required=True, help="the library the host loads")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--show-names", action="store_true",
                        help="print the undisturbed run's changes, with temporary names in full")
    args = parser.parse_args()
    global SHOW_NAMES
    SHOW_NAMES = args.show_names
    if shutil.which(args.wine) is None:
        print(f"SKIPPED: {args.wine} is not installed")
        return SKIP
    for path in (args.program, args.holder, args.library):
        if not os.path.isfile(path):
            print(f"SKIPPED: the Windows build is missing: {path}")
            return SKIP
    if not os.environ.get("WINEPREFIX"):
        print("SKIPPED: no WINEPREFIX: run it through `ctest --preset windows`, whose fixture "
              "makes a fresh prefix")
        return SKIP

    install = update_tree.WineInstall(os.path.abspath(args.program), args.wine)
    scratch = os.path.join(install.root, "scratch")
    os.makedirs(scratch)
    stats = {"kills": 0, "states checked": 0, "files lost": 0}
    no_exe = []       # (kill point, the aside rename, the last change before the kill)
    no_library = 0
    host = watch = None
    try:
        def fresh_round():
            nonlocal watch
            if watch:
                watch.close()
            state = Round(install, os.path.abspath(args.program), args.holder, args.library)
            update = install.source("Exec/x86")
            watch = Watch([install.install, install.update, os.path.dirname(update), update])
            return state

        def finish(state):
            """The next runs: one while the host still runs, one once it has ended."""
            nonlocal host
            run(install, watch)
            state.check(final=False)
            host.end()
            run(install, watch)
            state.check(final=True)
            stats["states checked"] += 2

        # The undisturbed run: the changes a run makes, in order.
        state = fresh_round()
        host = Host(install, scratch)
        _, reference, _ = run(install, watch)
        if SHOW_NAMES:
            print("\n".join(map(describe, reference)))
        for name in (PROGRAM, LIBRARY):
            window = replacement_window(reference, name)
            if window is None or window[1] is None:
                raise Fault(f"the undisturbed run did not set {name} aside and rename the new copy "
                            "in:\n" + "\n".join(map(describe, reference)))
            # Between the two renames nothing may change but the file set aside itself: Wine's
            # server keeps a file's executable bit in step with its name as it renames it.
            aside = reference[window[0] + 1]
            between = reference[window[0] + 2:window[1] - 1]
            if (aside[2] != "renamed to" or reference[window[1] - 1][2] != "renamed from"
                    or any(c[:2] != aside[:2] or c[2] != "attributes" for c in between)):
                raise Fault(f"the two renames that replace {name} are not adjacent:\n" +
                            "\n".join(map(describe, reference[window[0]:window[1] + 1])))
        window = replacement_window(reference, PROGRAM)
        state.check(final=False)
        stats["states checked"] += 1
        finish(state)
        points = change_points(reference)
        print(f"undisturbed run: {len(reference)} file changes, {len(points)} kill points; the "
              f"program's file renamed aside at change {window[0] + 1}, the new copy renamed in at "
              f"change {window[1] + 1}", flush=True)

        for kill_at in range(1, len(points) + 1):
            state = fresh_round()
            host = Host(install, scratch)
            killed, changes, killed_after = run(install, watch, kill_at)
            if not killed:
                print(f"  kill at point {kill_at}: the run had ended before the kill", flush=True)
            else:
                stats["kills"] += 1
                try:
                    empty = state.check(final=False)
                except Fault as fault:
                    raise Fault(f"after the kill at point {kill_at}:\n{fault}") from None
                stats["states checked"] += 1
                for name in empty:
                    w = replacement_window(changes, name)
                    if w is None or w[1] is not None:
                        raise Fault(f"after the kill at point {kill_at} the path of {name} is empty "
                                    "outside the two-rename window:\n" +
                                    "\n".join(map(describe, changes)))
                if PROGRAM in empty:
                    w = replacement_window(changes, PROGRAM)
                    no_exe.append((kill_at, describe(changes[w[0] + 1]), describe(changes[-1])))
                    # The host can no longer start the program: a person recovers as
                    # docs/reliability.md says, from the copy the update still holds.
                    update_copy = os.path.join(install.source("Exec/x86"), PROGRAM)
                    if file_digest(update_copy) != state.moves[0]["new"]:
                        raise Fault(f"after the kill at point {kill_at} the program's path is empty "
                                    "and the update holds no new apply-update.exe to recover from")
                    shutil.copyfile(update_copy, os.path.join(install.install, PROGRAM))
                no_library += LIBRARY in empty
                print(f"  kill at point {kill_at} landed after change {len(changes)} "
                      f"({describe(changes[-1]) if changes else 'none'})"
                      f"{'; no ' + ', '.join(empty) if empty else ''}", flush=True)
            try:
                finish(state)
            except Fault as fault:
                raise Fault(f"after the runs that followed the kill at point {kill_at}:\n{fault}") from None
        print(f"wine crash test passed: {stats['kills']} kills, {stats['states checked']} states "
              f"checked, files lost: {stats['files lost']}, states without {LIBRARY}: {no_library}, "
              f"states without {PROGRAM}: {len(no_exe)}"
              + "".join(f"\n  kill at point {k}: after '{a}' and '{b}', before the new copy's "
                        "rename (recovered from the update's copy)" for k, a, b in no_exe), flush=True)
        return 0
    except Skip as reason:
        print(f"SKIPPED: {reason}")
        return SKIP
    except Fault as fault:
        print(f"wine crash test FAILED:\n{fault}", flush=True)
        return 1
    finally:
        if host:
            host.end()
        if watch:
            watch.close()
        install.remove()


if __name__ == "__main__":
    sys.exit(main())
