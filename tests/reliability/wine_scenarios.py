#!/usr/bin/env python3
# wine_scenarios.py - the failures that Wine can show, for the Windows program apply-update.exe:
# a destination whose parent folder is missing, a read-only source file, linked folders in the
# update tree (Wine shows a Linux symbolic link to a folder as a reparse point; a link to a file it
# shows as a plain file, so that case is left to the Linux tests), and links in a destination folder:
# one of the run's user, followed, and (run as root) one planted by another user, not followed.
# Nothing is lost, nothing outside the update tree changes, every failure is on stderr in lines
# that end with CR LF, the exit code is 0.
#
#   wine_scenarios.py --program build/windows/apply-update.exe [--wine wine]
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_tree import digest, file_digest, snapshot, write  # noqa: E402

KEY = r"HKCU\Software\TESSIK\VELDARIN\6.0"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--wine", default="wine")
    args = parser.parse_args()
    if shutil.which(args.wine) is None:
        print(f"SKIPPED: {args.wine} is not installed")
        return 77
    env = dict(os.environ, WINEDEBUG="-all")
    root = tempfile.mkdtemp(prefix="apply-update-wine-")
    faults = []

    def expect(holds, message):
        if not holds:
            faults.append(message)

    try:
        install = os.path.join(root, "Install")
        update = os.path.join(install, "UpdateDL")
        settings = os.path.join(root, "settings")
        outside = os.path.join(root, "outside")
        os.makedirs(install)
        shutil.copy2(args.program, os.path.join(install, "apply-update.exe"))
        write(os.path.join(settings, "qorvel.ini"), (
            "[SETTINGS]\r\n"
            f"FormatWizardPath={windows_path(os.path.join(root, 'missing-parent', 'formats'))}\r\n"
            f"EditHFPath={windows_path(os.path.join(root, 'hf'))}\r\n"
            "[WORD PROCESSOR]\r\nWord12=1\r\n"
            f"Word12TemplatePath={windows_path(os.path.join(root, 'word'))}\\QORVEL11.DOT\r\n").encode())
        # Outside the update tree: reached only through links.
        write(os.path.join(outside, "spell", "precious.dic"), b"precious")
        write(os.path.join(outside, "macro", "Word12", "macros.dot"), b"outside macros")
        write(os.path.join(outside, "orvanta", "engine.dat"), b"outside engine")
        # The update.
        write(os.path.join(update, "AppData", "FormatTemplates", "form.dot"), b"form")
        write(os.path.join(update, "AppData", "HF_Files", "header.hf"), b"header")
        write(os.path.join(update, "Templates", "readonly.dot"), b"read-only")
        os.chmod(os.path.join(update, "Templates", "readonly.dot"), 0o444)
        write(os.path.join(update, "Spell", "plain.dic"), b"plain")
        os.symlink(os.path.join(outside, "spell"), os.path.join(update, "Spell", "linked"))
        os.symlink(os.path.join(outside, "orvanta"), os.path.join(update, "Orvanta"))
        os.symlink(os.path.join(outside, "macro"), os.path.join(update, "Macro"))
        # Links in the destination folder of the header job: one of the run's own user, and, where
        # this runs as root, one that another user planted (Wine shows a Linux link with the owner
        # of its target, so both belong to nobody).
        write(os.path.join(update, "AppData", "HF_Files", "Own", "good.hf"), b"good")
        os.makedirs(os.path.join(root, "own"))
        os.makedirs(os.path.join(root, "hf"))
        os.symlink(os.path.join(root, "own"), os.path.join(root, "hf", "Own"))
        planted = os.geteuid() == 0
        if planted:
            write(os.path.join(update, "AppData", "HF_Files", "Planted", "evil.hf"), b"evil")
            os.makedirs(os.path.join(outside, "planted"))
            os.symlink(os.path.join(outside, "planted"), os.path.join(root, "hf", "Planted"))
            for path in (os.path.join(outside, "planted"), os.path.join(root, "hf", "Planted")):
                os.chown(path, 65534, 65534, follow_symlinks=False)
        before = snapshot(outside)

        subprocess.run([args.wine, "reg", "add", KEY, "/v", "IniLocation", "/d", windows_path(settings),
                        "/f"], env=env, capture_output=True, check=True, timeout=300)
        try:
            done = subprocess.run([args.wine, os.path.join(install, "apply-update.exe")], env=env,
                                  capture_output=True, timeout=300, cwd=root)
        finally:
            subprocess.run([args.wine, "reg", "delete", KEY, "/v", "IniLocation", "/f"], env=env,
                           capture_output=True, timeout=300)
        err = done.stderr.replace(b"\r\n", b"\n")
        print(done.stdout.decode(errors="replace") + err.decode(errors="replace"))
        lines = err.split(b"\n")

        def reported(*parts):
            return any(all(p.encode() in line for p in parts) for line in lines)

        expect(done.returncode == 0, f"exit code {done.returncode}")
        expect(snapshot(outside) == before, "something outside the update tree changed")
        # A destination whose parent is missing: nothing is copied, the source stays whole.
        expect(file_digest(os.path.join(update, "AppData", "FormatTemplates", "form.dot")) == digest(b"form"),
               "form.dot did not stay in the update")
        expect(not os.path.exists(os.path.join(root, "missing-parent")), "the missing parent was created")
        expect(reported("create(", "formats"), "the failed folder creation was not reported")
        # The next job still runs.
        expect(file_digest(os.path.join(root, "hf", "header.hf")) == digest(b"header"), "header.hf not moved")
        # A read-only source: copied, not removed, reported.
        expect(file_digest(os.path.join(install, "Templates", "readonly.dot")) == digest(b"read-only"),
               "readonly.dot not copied")
        expect(os.path.exists(os.path.join(update, "Templates", "readonly.dot")), "readonly.dot was removed")
        expect(reported("remove(", "readonly.dot"), "the failed removal was not reported")
        # Links: left where they are, reported, never entered.
        expect(file_digest(os.path.join(install, "Spell", "plain.dic")) == digest(b"plain"), "plain.dic not moved")
        for name in ("linked", "Orvanta", "Macro"):
            expect(reported(name), f"the link {name} was not reported")
        for link in (os.path.join(update, "Spell", "linked"), os.path.join(update, "Orvanta"),
                     os.path.join(update, "Macro")):
            expect(os.path.islink(link), f"the link {link} did not stay")
        expect(not os.path.exists(os.path.join(root, "word", "macros.dot")), "a file was moved out of a link")
        # Links in a destination folder: the run's own is followed, a planted one is not.
        expect(file_digest(os.path.join(root, "own", "good.hf")) == digest(b"good"),
               "good.hf did not go through the run's own link")
        if planted:
            expect(file_digest(os.path.join(update, "AppData", "HF_Files", "Planted", "evil.hf"))
                   == digest(b"evil"), "evil.hf did not stay in the update")
            expect(reported("enter(", "Planted"), "the planted link was not reported")
        # Both streams end their lines with CR LF.
        for name, stream in (("standard output", done.stdout), ("standard error", done.stderr)):
            expect(stream.count(b"\n") == stream.count(b"\r\n"), f"{name} has a line without CR LF")
    finally:
        subprocess.run(["rm", "-rf", "--", root])
    if faults:
        print("wine scenarios FAILED:\n" + "\n".join(faults))
        return 1
    print("wine scenarios passed: missing destination parent, read-only source, linked folders "
          "(a link found in the tree, a job's source folder, a folder above a job's source), links in "
          "a destination folder" + ("" if planted else " (the planted one skipped: not root)") +
          ", nothing outside changed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
