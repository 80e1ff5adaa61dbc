#!/usr/bin/env python3
# power_cut_test.py - cuts the power under the program, at the block level: the install lives on
# a file system on a loop device whose image is served by block_log.py, which logs every write and
# every flush the disk receives. After the run, the disk is rebuilt as a power cut could have left
# it at each flush (every write before it), and with a random part of the writes since the flush
# before (a disk may drop or reorder writes it was not asked to keep); each such state is repaired
# as after a reboot, mounted read-only and checked: every update file is whole in the update or
# whole at its destination, no destination file is torn, and the settings file and the files
# the update does not bring are as they were.
#
#   power_cut_test.py --program build/default/apply-update --fs ext4 --layout same
#   power_cut_test.py --program ... --fs ext4-128 --layout same   (whole-second change times)
#   power_cut_test.py --program ... --fs xfs --layout cross --states 200 --seed 1234
#
# Layout `same` puts the whole install on one file system, so the update's files are renamed into
# place; `cross` puts the update on a second image, so every file is copied, and cuts both disks at
# one moment. Needs root, FUSE (python3-fusepy) and loop devices; says SKIPPED otherwise.
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import block_log  # noqa: E402
import crash_test  # noqa: E402
import update_tree  # noqa: E402
from update_tree import file_digest  # noqa: E402

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))

FILE_SYSTEMS = {
    # mkfs, image size, repair (the image's path appended), exit codes that mean repaired
    "ext4": (["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0,nodiscard"],
             96 << 20, ["e2fsck", "-fy"], (0, 1)),
    # 128-byte inodes: change times cut to the whole second.
    "ext4-128": (["mkfs.ext4", "-q", "-F", "-I", "128",
                  "-E", "lazy_itable_init=0,lazy_journal_init=0,nodiscard"],
                 96 << 20, ["e2fsck", "-fy"], (0, 1)),
    # XFS refuses to be made smaller than 300 MiB; the image stays sparse.
    "xfs": (["mkfs.xfs", "-q", "-f", "-K"], 320 << 20, ["xfs_repair", "-f"], (0,)),
}


class Skip(Exception):
    pass


class Fault(Exception):
    pass


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, **kwargs)


def fuse_python():
    """A Python that has the fusepy module: this one, or Debian's, which python3-fusepy serves."""
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if os.path.exists(python) and run([python, "-c", "import fusepy"]).returncode == 0:
            return python
    return None


def check_tools(fs):
    mkfs, _, repair, _ = FILE_SYSTEMS[fs]
    for tool in ("losetup", "mount", "umount", "sync", "cp", mkfs[0], repair[0]):
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is not installed")
    if not os.path.exists("/dev/fuse"):
        raise Skip("no /dev/fuse here")
    if fuse_python() is None:
        raise Skip("no Python with fusepy (install python3-fusepy)")
    probe = run(["losetup", "-f"])
    if probe.returncode != 0:
        raise Skip(f"no loop device here: {probe.stderr.decode().strip()}")


def mount(*args):
    done = run(["mount"] + list(args))
    if done.returncode != 0:
        raise Fault(f"mount {' '.join(args)}: {done.stderr.decode().strip()}")


class Disks:
    """The images of one run, served by block_log.py from `work`/backing, each on a loop device
    once attached. The pristine images (right after mkfs) stay in `work`/pristine."""

    def __init__(self, work, fs, count):
        self.work = work
        self.fs = fs
        self.names = [f"disk{i}.img" for i in range(count)]
        self.backing = os.path.join(work, "backing")
        self.served = os.path.join(work, "served")
        self.log = os.path.join(work, "block.log")
        self.devices = []
        self.mounts = []
        self.server = None
        os.makedirs(self.backing)
        os.makedirs(self.served)
        os.makedirs(os.path.join(work, "pristine"))
        mkfs, size, _, _ = FILE_SYSTEMS[fs]
        for name in self.names:
            image = os.path.join(self.backing, name)
            with open(image, "wb") as f:
                f.truncate(size)
            run(mkfs + [image], check=True)
            run(["cp", "--sparse=always", image, self.pristine(name)], check=True)

    def pristine(self, name):
        return os.path.join(self.work, "pristine", name)

    def serve(self):
        self.server = subprocess.Popen([fuse_python(), os.path.join(HERE, "block_log.py"),
                                        self.backing, self.served, self.log],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.ismount(self.served):
            if self.server.poll() is not None or time.monotonic() > deadline:
                raise Skip(f"the FUSE file system did not come up: "
                           f"{self.server.stderr.read().decode(errors='replace').strip()}")
            time.sleep(0.05)

    def attach(self, name, where):
        """Mounts image `name` at `where` through a loop device in buffered mode: each write of
        the file system reaches the FUSE file system as it is made, and each cache flush as an
        fsync of the image, in the order the loop device completes them."""
        probe = run(["losetup", "-f", "--show", "--direct-io=off", os.path.join(self.served, name)])
        if probe.returncode != 0:
            raise Skip(f"no loop device here: {probe.stderr.decode().strip()}")
        device = probe.stdout.decode().strip()
        self.devices.append(device)
        os.makedirs(where, exist_ok=True)
        mount(device, where)
        self.mounts.append(where)

    def log_size(self):
        return os.path.getsize(self.log)

    def close(self):
        """Unmounts everything; the unmounts' own writes and flushes are logged too."""
        for where in reversed(self.mounts):
            run(["umount", where])
        self.mounts = []
        for device in self.devices:
            run(["losetup", "-d", device])
        self.devices = []
        if self.server is not None:
            run(["umount", self.served])
            try:
                self.server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
            self.server = None


# ---- The run ------------------------------------------------------------------------------------

def prepare(install, rng, files, big_files):
    """Makes the update and the destinations' files, and returns the plan. The destinations' files
    and the settings file are on disk before the run; the update's files are there by name only
    and their data is written just before the run, so that it sits in the page cache alone: a
    name missing from the update after a cut is then always the program's doing."""
    plan = crash_test.generate(install, rng, files, big_files)
    contents = []
    for m in plan.moves:
        with open(m["src"], "rb") as f:
            data = f.read()
        os.unlink(m["src"])
        os.close(os.open(m["src"], os.O_WRONLY | os.O_CREAT | os.O_EXCL, m["mode"]))
        contents.append((m, data))
    # A second name stays a name of the update's file, whose data comes later like the rest.
    for second, m in plan.links:
        os.unlink(second)
        os.link(m["src"], second)
    return plan, contents


def write_update(contents):
    for m, data in contents:
        fd = os.open(m["src"], os.O_WRONLY)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)
        os.utime(m["src"], ns=(m["mtime_ns"], m["mtime_ns"]))


# ---- Replay -------------------------------------------------------------------------------------

class Cut:
    """One state a power cut may leave: every write before `durable`, and of the writes from there
    to `end`, those `keep` does not rule out (writes that no flush covered yet)."""

    def __init__(self, label, durable, end, keep):
        self.label = label      # for messages
        self.durable = durable  # every write before this record index is on the disks
        self.end = end          # no write from this record index on is
        self.keep = keep        # record index -> False for an unflushed write this state lacks


def unflushed(records, end):
    """The writes before record `end` that no flush of their image covers yet, in log order."""
    last_flush = {}
    for index in range(end):
        if records[index][0] == block_log.FLUSH:
            last_flush[records[index][1]] = index
    return [i for i in range(end) if records[i][0] == block_log.WRITE
            and i > last_flush.get(records[i][1], -1)]


def plan_cuts(records, first, last, budget, rng):
    """The states to check, in an order whose `durable` never goes back: at flush marks from
    record `first` to `last`, one with a random subset of the writes since each image's flush
    before the mark and one with every write before it; when there are more marks than `budget`
    allows, an even spread of them. Marks with no write between them give the same state and
    count once. The end of the log, after unmounting, is always checked. Returns the cuts and
    the number of marks."""
    marks = []
    writes_seen = None
    writes = 0
    for index, (kind, _, _, _) in enumerate(records):
        if kind == block_log.WRITE:
            writes += 1
        elif first <= index < last and writes != writes_seen:
            marks.append(index)
            writes_seen = writes
    chosen = marks
    pairs = max(1, budget // 2)
    if len(marks) > pairs:
        step = len(marks) / pairs
        chosen = sorted({marks[min(len(marks) - 1, int(i * step + rng.random() * step))]
                         for i in range(pairs)})
    cuts = []
    for mark in chosen + [len(records)]:
        pending = unflushed(records, mark)
        durable = pending[0] if pending else mark
        if mark == len(records):
            cuts.append(Cut("the whole log, after unmounting", durable, mark, {}))
            break
        if pending:
            keep = {i: rng.random() < 0.5 for i in pending}
            cuts.append(Cut(f"the flushed writes before record {mark} and "
                            f"{sum(keep.values())} of the {len(pending)} not flushed",
                            durable, mark, keep))
        cuts.append(Cut(f"every write before record {mark}", durable, mark, {}))
    return cuts, len(marks)


class Replay:
    """Rebuilds the disks' states in log order: one base image per disk that holds the writes
    every later state holds, copied for each state and completed with that state's writes."""

    def __init__(self, disks, records):
        self.disks = disks
        self.records = records
        self.base = []
        for name in disks.names:
            path = os.path.join(disks.work, "base-" + name)
            run(["cp", "--sparse=always", disks.pristine(name), path], check=True)
            self.base.append(open(path, "r+b"))
        self.applied = 0

    def state(self, cut, folder):
        """Writes the images of `cut` into `folder`; returns their paths."""
        for index in range(self.applied, cut.durable):
            kind, image, offset, data = self.records[index]
            if kind == block_log.WRITE:
                os.pwrite(self.base[image].fileno(), data, offset)
        self.applied = max(self.applied, cut.durable)
        paths = []
        for image, base in enumerate(self.base):
            path = os.path.join(folder, self.disks.names[image])
            run(["cp", "--sparse=always", base.name, path], check=True)
            paths.append(path)
        files = [open(p, "r+b") for p in paths]
        try:
            for index in range(self.applied, cut.end):
                kind, image, offset, data = self.records[index]
                if kind == block_log.WRITE and cut.keep.get(index, True):
                    os.pwrite(files[image].fileno(), data, offset)
        finally:
            for f in files:
                f.close()
        return paths

    def close(self):
        for base in self.base:
            base.close()


def repair_and_mount(fs, image, where):
    """Brings `image` back as after a reboot (XFS replays its log when mounted, ext4's check does)
    and mounts it read-only at `where`. Returns a text when this fails."""
    _, _, repair, repaired = FILE_SYSTEMS[fs]
    os.makedirs(where, exist_ok=True)
    if fs == "xfs":
        mounted = run(["mount", "-o", "loop,nouuid", image, where])
        if mounted.returncode != 0:
            return f"mounting to replay the log: {mounted.stderr.decode().strip()}"
        run(["umount", where], check=True)
    done = run(repair + [image])
    if done.returncode not in repaired:
        return f"{' '.join(repair)}: exit {done.returncode}: {done.stdout.decode(errors='replace')[-600:]}"
    options = "loop,ro,nouuid" if fs == "xfs" else "loop,ro"
    mounted = run(["mount", "-o", options, image, where])
    if mounted.returncode != 0:
        return f"mounting read-only: {mounted.stderr.decode().strip()}"
    return None


def judge(plan, path_of, final):
    """Checks one state. Returns the counts of update files placed, still in the update, and not
    yet on disk (the update's own file, whose data never reached it whole, is still there), and
    the faults: (kind, text), kind "lost", "torn" or "changed"."""
    counts = {"placed": 0, "in update": 0, "not yet on disk": 0}
    faults = []
    for m in plan.moves:
        src, dest = path_of(m["src"]), path_of(m["dest"])
        src_now, dest_now = file_digest(src), file_digest(dest)
        source_gone = not os.path.lexists(src)
        if dest_now not in (m["old"], m["new"]):
            faults.append(("torn", f"destination neither old nor new: {m['dest']}"))
        if dest_now == m["new"]:
            counts["placed"] += 1
        elif src_now == m["new"]:
            counts["in update"] += 1
        elif source_gone:
            faults.append(("lost", f"lost: {m['src']} is gone and {m['dest']} is not its copy"))
        else:
            counts["not yet on disk"] += 1
        if final and (dest_now != m["new"] or not source_gone):
            faults.append(("lost", f"not moved by the completed run: {m['src']}"))
    linked = dict(plan.links)
    for path, want in plan.kept.items():
        if file_digest(path_of(path)) == want:
            continue
        # A second name of an update file whose data never reached the disk shows what its
        # listed name shows, as long as that name is there: not the program's doing.
        m = linked.get(path)
        if m is not None and not final and os.path.lexists(path_of(m["src"])) and \
                os.path.lexists(path_of(path)) and \
                os.lstat(path_of(m["src"])).st_ino == os.lstat(path_of(path)).st_ino:
            continue
        faults.append(("changed", f"file that must stay as it is changed or vanished: {path}"))
    for second, m in plan.links:
        if crash_test.shares_file(path_of(second), path_of(m["dest"])):
            faults.append(("changed", f"renamed, not copied, though it has a second name: {m['src']}"))
    return counts, faults


# ---- Main ---------------------------------------------------------------------------------------

def power_cut(args, work, rng):
    cross = args.layout == "cross"
    disks = Disks(work, args.fs, 2 if cross else 1)
    disks.serve()
    disk = os.path.join(work, "disk")
    try:
        disks.attach(disks.names[0], disk)
        install = update_tree.Install(args.program, root=os.path.join(disk, "root"))
        if cross:
            disks.attach(disks.names[1], install.update)
        plan, contents = prepare(install, rng, args.files, args.big_files)
        for where in disks.mounts:
            run(["sync", "-f", where], check=True)
        first = disks.log_size()
        write_update(contents)
        code, out, err = install.run(timeout=600)
        last = disks.log_size()
        if code != 0 or err:
            raise Fault(f"the run: exit {code}, stderr: {err.decode(errors='replace')[:600]}")
    finally:
        disks.close()

    # Every path of the install, as the state's read-only mounts show it.
    mounted = [os.path.join(work, "state", f"m{i}") for i in range(len(disks.names))]

    def path_of(path):
        if cross and (path == install.update or path.startswith(install.update + "/")):
            return mounted[1] + path[len(install.update):]
        return mounted[0] + path[len(disk):]

    records, starts = block_log.read_log(disks.log)
    first_record = starts.index(first) if first in starts else len(starts)
    last_record = starts.index(last) if last in starts else len(starts)
    cuts, marks = plan_cuts(records, first_record, last_record, args.states, rng)
    print(f"  the run: {len(plan.moves)} update files, {len(records)} records logged, "
          f"{last_record - first_record} during the run with {marks} flush marks that follow a "
          f"write; {len(cuts)} states to check", flush=True)
    replay = Replay(disks, records)
    totals = {"states": 0, "files": len(plan.moves), "lost": 0, "torn": 0, "changed": 0,
              "unrepairable": 0,
              "placed": 0, "in update": 0, "not yet on disk": 0}
    failed = []
    state_folder = os.path.join(work, "state")
    try:
        for n, cut in enumerate(cuts):
            os.makedirs(state_folder, exist_ok=True)
            images = replay.state(cut, state_folder)
            problem = None
            try:
                for image, where in zip(images, mounted):
                    problem = problem or repair_and_mount(args.fs, image, where)
                if problem is None:
                    counts, faults = judge(plan, path_of, final=cut is cuts[-1])
                    for key, value in counts.items():
                        totals[key] += value
                    for kind, _ in faults:
                        totals[kind] += 1
                    if faults:
                        failed.append(f"state {n} ({cut.label}): {len(faults)} faults:\n    " +
                                      "\n    ".join(text for _, text in faults[:5]))
            finally:
                for where in mounted:
                    if os.path.ismount(where):
                        run(["umount", where])
                if args.keep and (problem or (failed and failed[-1].startswith(f"state {n} "))):
                    kept = tempfile.mkdtemp(prefix="power-cut-state-", dir="/var/tmp")
                    for image in images:
                        shutil.move(image, kept)
                    print(f"  state {n} kept in {kept}", flush=True)
                shutil.rmtree(state_folder)
            if problem:
                failed.append(f"state {n} ({cut.label}): {problem}")
                totals["unrepairable"] += 1
            totals["states"] += 1
    finally:
        replay.close()
    return totals, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--fs", choices=sorted(FILE_SYSTEMS), default="ext4")
    parser.add_argument("--layout", choices=update_tree.LAYOUTS, default="same")
    parser.add_argument("--states", type=int, default=60,
                        help="states to check at most, besides the end of the log")
    parser.add_argument("--files", type=int, default=60)
    parser.add_argument("--big-files", type=int, default=1, help="files of 2 to 6 MiB")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the images of a failing state")
    args = parser.parse_args()
    name = f"power cut ({args.fs}, layout {args.layout})"
    try:
        code = update_tree.in_private_mounts(sys.argv)
        if isinstance(code, str):
            raise Skip(code)
        if code is not None:
            return code
        check_tools(args.fs)
    except Skip as reason:
        print(f"SKIPPED {name}: {reason}")
        return SKIP
    args.program = os.path.abspath(args.program)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print(f"{name}: seed {seed} (replay with --seed {seed})", flush=True)
    work = tempfile.mkdtemp(prefix="power-cut-")
    # The images and the states made from them live in memory: the test writes hundreds of them.
    mount("-t", "tmpfs", "-o", "size=4g", "tmpfs", work)
    try:
        totals, failed = power_cut(args, work, random.Random(seed))
    except Skip as reason:
        print(f"SKIPPED {name}: {reason}")
        return SKIP
    except Fault as fault:
        print(f"{name} FAILED (seed {seed}): {fault}")
        return 1
    finally:
        run(["umount", "-l", work])
        os.rmdir(work)
    summary = ", ".join(f"{k} {v}" for k, v in totals.items())
    if failed:
        print(f"{name} FAILED (seed {seed}): {summary}; {len(failed)} states failed, the first:\n  "
              + "\n  ".join(failed[:5]))
        return 1
    print(f"{name} passed: {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
