#!/usr/bin/env python3
# crash_test.py - kills the program with SIGKILL at random moments of a sizeable update, again and
# again, resuming it each time, and checks after every kill that no file is lost or torn.
#
#   crash_test.py --program build/default/apply-update             bounded run (as in CI)
#   crash_test.py --program build/default/apply-update --soak      long soak
#   crash_test.py --program ... --seed 1234                        replays one run
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_tree  # noqa: E402
from update_tree import digest, file_digest, fold, is_temporary  # noqa: E402

WORDS = ["report", "Letter", "memo", "FORM", "clause", "Brief", "index", "Table", "notice",
         "summary", "invoice", "Draft", "agenda", "minutes", "Policy", "claim", "note", "Exhibit"]
EXTENSIONS = [".dot", ".DOT", ".dotx", ".xml", ".txt", ".dic", ".ini", ".bin", ".dll", ""]
FOLDERS = ["Styles", "forms", "Legal", "letters", "2024", "Common", "de-DE", "en_US", "a b", "x"]
EXEC_FOLDERS = ["bin", "Lib", "plugins", "resources"]
SETTINGS_LIKE = ["qorvel.ini", "QORVEL.INI", "Qorvel.Ini"]


class Fault(Exception):
    pass


def content_size(rng):
    r = rng.random()
    if r < 0.12:
        return 0
    if r < 0.60:
        return rng.randint(1, 4096)
    if r < 0.94:
        return rng.randint(4097, 65536)
    if r < 0.995:
        return rng.randint(65537, 256 << 10)
    return rng.randint(1 << 20, 6 << 20)


class Plan:
    """What the update holds and where each file must end up."""

    def __init__(self):
        self.moves = []       # dicts: src, dest, new, old, mode, mtime_ns
        self.kept = {}        # path -> digest: files the program must leave exactly as they are
        self.dest_names = {}  # destination folder -> folded names taken there
        self.links = []       # (path, move): a second name of a move's source, among `kept`


def pick_name(rng, taken, exec_job=False):
    for _ in range(1000):
        name = rng.choice(WORDS) + str(rng.randint(0, 999)) + rng.choice(EXTENSIONS)
        if rng.random() < 0.5:
            name = name.lower()
        if exec_job and name.lower().startswith("apply-update"):
            continue
        if fold(name) not in taken:
            taken.add(fold(name))
            return name
    raise RuntimeError("no free name")


def generate(install, rng, file_count, big_files):
    plan = Plan()
    jobs = install.JOB_SOURCES
    weights = [1, 2, 2, 1, 3, 2, 3, 2, 2]
    counts = [0] * len(jobs)
    for _ in range(file_count):
        counts[rng.choices(range(len(jobs)), weights)[0]] += 1

    def add_kept(path, data):
        update_tree.write(path, data)
        plan.kept[path] = digest(data)

    # The settings file's name at several depths, in several cases: never moved, never copied.
    add_kept(os.path.join(install.source("AppData/Config"), "QORVEL.INI"), b"[SETTINGS]\r\nIs64BitWord=1\r\n")
    plan.kept[install.settings_file] = file_digest(install.settings_file)

    sizes_left = big_files
    for job, count in zip(jobs, counts):
        source_root = install.source(job)
        dest_root = install.destinations[job]
        exec_job = job == "Exec/x86"
        folders = [""]
        for _ in range(max(1, count // 12)):
            parent = rng.choice(folders)
            if parent.count("/") >= 4:
                continue
            name = rng.choice(EXEC_FOLDERS if exec_job and parent == "" else FOLDERS)
            path = f"{parent}/{name}" if parent else name
            if path not in folders:
                folders.append(path)
        # Some destination folders exist already under another case: files go into them.
        dest_folder_of = {"": dest_root}
        for folder in folders[1:]:
            parent, _, name = folder.rpartition("/")
            parent_dest = dest_folder_of[parent]
            existing = name
            if rng.random() < 0.3 and name.lower() != name:
                existing = name.lower()
            dest_folder_of[folder] = os.path.join(parent_dest, existing)
            if rng.random() < 0.5 or existing != name:
                os.makedirs(dest_folder_of[folder], exist_ok=True)
        for folder in folders:
            if rng.random() < 0.3:
                add_kept(os.path.join(source_root, folder, rng.choice(SETTINGS_LIKE)),
                         rng.randbytes(rng.randint(0, 300)))
        taken_in = {}
        for _ in range(count):
            folder = rng.choice(folders)
            dest_folder = dest_folder_of[folder]
            taken = taken_in.setdefault(dest_folder, set(f.encode() for f in SETTINGS_LIKE))
            name = pick_name(rng, taken, exec_job)
            size = content_size(rng)
            if sizes_left > 0:
                size, sizes_left = rng.randint(2 << 20, 6 << 20), sizes_left - 1
            new = rng.randbytes(size)
            mode = rng.choice([0o644, 0o644, 0o600, 0o755])
            mtime_ns = rng.randint(1_000_000_000, 1_700_000_000) * 1_000_000_000 + rng.randint(0, 999_999_999)
            src = os.path.join(source_root, folder, name)
            update_tree.write(src, new, mode, mtime_ns)
            target = os.fsdecode(fold(name))
            old = None
            if rng.random() < 0.55:
                # An older version is there already, now and then under another case.
                if rng.random() < 0.15 and target.upper() != target:
                    target = target.upper()
                old_size = size if rng.random() < 0.4 else content_size(rng)
                old_data = rng.randbytes(old_size)
                update_tree.write(os.path.join(dest_folder, target), old_data, 0o644)
                old = digest(old_data)
            plan.moves.append({"src": src, "dest": os.path.join(dest_folder, target),
                               "new": digest(new), "old": old, "mode": mode,
                               "mtime_ns": mtime_ns, "size": size})
        # Files of the destination that the update does not hold stay as they are.
        for dest_folder in set(dest_folder_of.values()):
            if os.path.isdir(dest_folder) and rng.random() < 0.5:
                taken = taken_in.setdefault(dest_folder, set())
                add_kept(os.path.join(dest_folder, pick_name(rng, taken, exec_job)),
                         rng.randbytes(rng.randint(0, 2000)))
        # A settings-like file in a destination folder is not the settings file, and stays.
        others = [f for f in dest_folder_of.values() if f != install.settings_folder]
        if others and rng.random() < 0.5:
            add_kept(os.path.join(rng.choice(others), "Qorvel.ini"), b"kept")
    # Update folders the plan does not take this time stay whole.
    for job in install.IDLE_SOURCES:
        for i in range(rng.randint(1, 5)):
            add_kept(os.path.join(install.source(job), f"idle{i}.bin"), rng.randbytes(100))
    # Some update files have a second name in a folder the plan does not take: a rename would take
    # that file from under its other name, so they are copied, the listed name goes once the copy
    # is durable, and the other name keeps the file as it was. Drawn last, so the layout above is
    # the same for a seed as without them.
    linked_in = install.source(install.IDLE_SOURCES[-1])
    for i, m in enumerate(plan.moves):
        if rng.random() < 0.05:
            second = os.path.join(linked_in, f"second{i}.bin")
            os.makedirs(linked_in, exist_ok=True)
            os.link(m["src"], second)
            plan.kept[second] = m["new"]
            plan.links.append((second, m))
    return plan


def shares_file(a, b):
    """True when the names a and b are of one file (a rename took a file that has another name)."""
    try:
        one, other = os.lstat(a), os.lstat(b)
    except FileNotFoundError:
        return False
    return (one.st_dev, one.st_ino) == (other.st_dev, other.st_ino)


def check(install, plan, final, stats, windows=False):
    """Checks every promise the program keeps, whenever it is stopped. For the Windows program the
    permission bits are not compared (Windows has none beyond its read-only attribute) and times
    only to the 100 ns that Windows keeps."""
    tick = 100 if windows else 1
    faults = []
    moved = 0
    for m in plan.moves:
        src = file_digest(m["src"])
        dest = file_digest(m["dest"])
        if src is not None and src != m["new"]:
            faults.append(f"update file changed: {m['src']}")
        if dest is None and m["old"] is not None:
            faults.append(f"destination file lost: {m['dest']}")
        if dest is not None and dest not in (m["old"], m["new"]):
            faults.append(f"destination file torn (neither old nor new): {m['dest']}")
        if src is None and dest != m["new"]:
            faults.append(f"file lost: {m['src']} is gone and {m['dest']} is not its copy")
        if src is None and dest == m["new"]:
            moved += 1
            st = os.stat(m["dest"])
            if ((not windows and st.st_mode & 0o777 != m["mode"])
                    or st.st_mtime_ns // tick != m["mtime_ns"] // tick):
                faults.append(f"copy lacks the mode or time of its source: {m['dest']}")
        if final and (src is not None or dest != m["new"]):
            faults.append(f"not moved by the completed run: {m['src']}")
    for path, want in plan.kept.items():
        if file_digest(path) != want:
            faults.append(f"file that must stay as it is changed or vanished: {path}")
    for second, m in plan.links:
        if shares_file(second, m["dest"]):
            faults.append(f"renamed, not copied, though it has a second name: {m['src']}")
    # Nothing else anywhere: only the program's temporaries between runs, none at the end.
    known = {os.fsencode(p) for m in plan.moves for p in (m["src"], m["dest"])}
    known |= {os.fsencode(p) for p in plan.kept}
    known |= {os.fsencode(install.program)}
    known |= {os.fsencode(os.path.join(d, f)) for d, _, fs in os.walk(install.config_home) for f in fs}
    temporaries = 0
    for folder, dirs, files in os.walk(os.fsencode(install.root)):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            path = os.path.join(folder, name)
            if path in known:
                continue
            if is_temporary(name) and not final:
                temporaries += 1
                continue
            # A killed run's lock file, which the next run takes over and removes.
            if name == b".apply-update.lock" and folder == os.fsencode(install.install) and not final:
                continue
            faults.append(f"unexpected file: {os.fsdecode(path)}")
    stats["files checked"] += len(plan.moves) + len(plan.kept)
    stats["temporaries seen after kills"] += temporaries
    if faults:
        raise Fault("\n".join(faults[:30]) + (f"\n... and {len(faults) - 30} more" if len(faults) > 30 else ""))
    return moved


def run_once(install, kill_after_lines, settle, err_path):
    """Starts the program; unless `kill_after_lines` is None, kills it with SIGKILL once it has
    announced that many files (and `settle` seconds more). Returns (killed, exit code, stdout)."""
    with open(err_path, "wb") as err:
        process = install.start(stdout=subprocess.PIPE, stderr=err)
        if kill_after_lines is None:
            out = process.stdout.read()
            process.wait(timeout=600)
            return False, process.returncode, out
        out = b""
        while out.count(b"Moving: ") < kill_after_lines:
            line = process.stdout.readline()
            if not line:
                break
            out += line
        if settle:
            time.sleep(settle)
        process.kill()
        process.wait()
        out += process.stdout.read()
        process.stdout.close()
        return process.returncode == -signal.SIGKILL, process.returncode, out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--kills", type=int, default=30, help="kills before the run may complete")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--big-files", type=int, default=3, help="files of 2 to 6 MiB")
    parser.add_argument("--kills-per-round", type=int, default=15)
    parser.add_argument("--soak", action="store_true", help="400 kills, 4,000 files a round")
    parser.add_argument("--keep", action="store_true", help="keep the tree after a failure")
    parser.add_argument("--layout", choices=update_tree.LAYOUTS, default="same",
                        help="same: the update beside its destinations, so files are renamed where "
                             "they may be; cross: the update on a tmpfs of its own, so all are copied")
    args = parser.parse_args()
    if args.layout == "cross":
        code = update_tree.in_private_mounts(sys.argv)
        if isinstance(code, str):
            print(f"SKIPPED crash test across file systems: {code}")
            return 77
        if code is not None:
            return code
    if args.soak:
        args.kills, args.files, args.big_files, args.kills_per_round = 400, 4000, 12, 40
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print(f"crash test: seed {seed} (replay with --seed {seed}), {args.files} files, "
          f"{args.kills} kills, layout {args.layout}", flush=True)
    program = os.path.abspath(args.program)

    # Rounds: a fresh tree each, killed at random points of its remaining work, then left to
    # finish; rounds go on until enough kills are done. A kill comes after a random number of
    # announced files, now and then a moment later, so it lands in start-up, in copies, between a
    # copy and its rename, and in the flushes and removals that close each job.
    rng = random.Random(seed ^ 0x5EED)
    stats = {"files checked": 0, "temporaries seen after kills": 0}
    logs = tempfile.mkdtemp(prefix="crash-test-logs-")
    err_path = os.path.join(logs, "run.err")
    kills = runs = rounds = files = 0
    install = None
    try:
        while kills < args.kills:
            install = update_tree.Install(program, cross=args.layout == "cross")
            plan = generate(install, random.Random(seed + rounds), args.files, args.big_files)
            rounds += 1
            files += len(plan.moves)
            round_kills = 0
            while True:
                runs += 1
                kill_after = None
                if round_kills < args.kills_per_round and kills < args.kills:
                    left = sum(os.path.exists(m["src"]) for m in plan.moves)
                    kill_after = rng.randint(0, left)
                settle = rng.choice([0, 0, rng.uniform(0, 0.002), rng.uniform(0, 0.05)])
                killed, code, out = run_once(install, kill_after, settle, err_path)
                if killed:
                    kills += 1
                    round_kills += 1
                    check(install, plan, False, stats)
                    continue
                with open(err_path, "rb") as f:
                    err = f.read()
                if code != 0 or err:
                    raise Fault(f"completing run: exit {code}, stderr: {err.decode(errors='replace')}")
                want = b"macro: " + fold(install.destinations["Macro/Word12"]) + b"/\r\n"
                if not out.startswith(want):
                    raise Fault(f"completing run: output starts {out[:200]!r}, not {want!r}")
                check(install, plan, True, stats)
                break
            print(f"  round {rounds}: {round_kills} kills, then a complete run "
                  f"({kills} kills so far)", flush=True)
            install.remove()
            install = None
        print(f"crash test passed: seed {seed}, {kills} kills survived over {runs} runs in "
              f"{rounds} rounds, {files} update files moved, {stats['files checked']} file checks, "
              f"{stats['temporaries seen after kills']} temporaries seen after kills and none "
              f"left, files lost: 0", flush=True)
        return 0
    except Fault as fault:
        print(f"crash test FAILED (seed {seed}, round {rounds}):\n{fault}", flush=True)
        if install and args.keep:
            print(f"tree kept at {install.root}")
        elif install:
            install.remove()
        return 1
    finally:
        shutil.rmtree(logs, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
