# update_tree.py - builds a sample installation for the program (install folder with the program,
# registry stand-in, settings file, destination folders and an UpdateDL tree) and runs the program
# there. Shared by the crash test and the fault and hostile-tree scenarios.
import hashlib
import os
import shutil
import subprocess
import tempfile
import time

SETTINGS_NAME = "qorvel.ini"
TEMPORARY_PREFIX = b".apply-update-"
TEMPORARY_SUFFIX = b".tmp"


def digest(data):
    return hashlib.blake2b(data, digest_size=16).digest()


def file_digest(path):
    """The digest of a regular file's content, or None when there is no regular file there
    (missing, a folder, a link, a FIFO: nothing is opened that could block)."""
    try:
        if not os.path.isfile(path) or os.path.islink(path):
            return None
        with open(path, "rb", buffering=0) as f:
            h = hashlib.blake2b(digest_size=16)
            while True:
                block = f.read(1 << 20)
                if not block:
                    return h.digest()
                h.update(block)
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
        return None


def is_temporary(name):
    name = os.fsencode(name)
    return name.startswith(TEMPORARY_PREFIX) and name.endswith(TEMPORARY_SUFFIX)


def fold(name):
    """Lower-cases the ASCII capitals only, as the program folds file names."""
    name = os.fsencode(name)
    return bytes(c + 32 if 65 <= c <= 90 else c for c in name)


def write(path, data, mode=None, mtime_ns=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


# <linux/time.h>: the clock the kernel stamps change times from (Python names no constant for it).
CLOCK_REALTIME_COARSE = 5


def written_before_now(root):
    """Waits until the coarse real-time clock has passed the change time of every entry under
    `root`, as it has for an update downloaded before its run. The program renames a file only
    when its change time is earlier than the clock read before its batch's flush; a file written
    within the clock's last tick waits for a second settling, which would change the calls a run
    makes from one run to the next, and counted calls (a fault at call N) must not move."""
    latest = 0
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            try:
                latest = max(latest, os.lstat(os.path.join(folder, name)).st_ctime_ns)
            except OSError:
                pass
    for _ in range(1000):
        if time.clock_gettime_ns(CLOCK_REALTIME_COARSE) > latest:
            return
        time.sleep(0.001)


class Install:
    """A sample installation under a fresh temporary folder.

    The install folder carries capitals and a space; the settings folder and the destinations
    named by the settings file are lower case, since the program folds the settings location and
    the Word template path.
    """

    # Update sub-folders and where the plan sends them; None entries are filled in __init__.
    JOB_SOURCES = [
        "AppData/Config", "AppData/FormatTemplates", "AppData/HF_Files", "AppData/TextMerge",
        "Orvanta", "Spell", "Templates", "Macro/Word12", "Exec/x86",
    ]
    # Update folders that the plan does not take with this settings file: they must stay whole.
    IDLE_SOURCES = ["Exec/x64", "Macro/Word14", "Macro/Word11", "Other"]

    def __init__(self, program, root=None, settings_text=None, cross=False):
        self.made_from = (program, settings_text)
        self.root = root or tempfile.mkdtemp(prefix="apply-update-")
        self.cross = cross
        self.install = os.path.join(self.root, "Program Files", "Qorvel Suite")
        self.update = os.path.join(self.install, "UpdateDL")
        self.settings_folder = os.path.join(self.root, "settings")
        self.settings_file = os.path.join(self.settings_folder, SETTINGS_NAME)
        self.config_home = os.path.join(self.root, "config")
        self.config_dirs = os.path.join(self.root, "xdg")
        destinations = {
            "formats": os.path.join(self.root, "formats"),
            "hf": os.path.join(self.root, "hf"),
            "exchange": os.path.join(self.root, "exchange"),
            "word": os.path.join(self.root, "word", "templates"),
        }
        self.destinations = dict(zip(self.JOB_SOURCES, [
            self.settings_folder, destinations["formats"], destinations["hf"],
            destinations["exchange"], os.path.join(self.install, "Orvanta"),
            os.path.join(self.install, "Spell"), os.path.join(self.install, "Templates"),
            destinations["word"], self.install,
        ]))
        os.makedirs(self.install)
        if cross:
            # The update on a file system of its own, as a download to another volume: every file
            # is copied. Needs a private mount namespace (in_private_mounts).
            os.makedirs(self.update)
            mounted = subprocess.run(["mount", "-t", "tmpfs", "tmpfs", self.update], capture_output=True)
            if mounted.returncode != 0:
                raise RuntimeError(f"mount tmpfs: {mounted.stderr.decode().strip()}")
        os.makedirs(self.settings_folder)
        for folder in destinations.values():
            os.makedirs(folder, exist_ok=True)
        self.program = os.path.join(self.install, self.PROGRAM_NAME)
        shutil.copy2(program, self.program)
        self.set_settings_location(self.os_path(self.settings_folder))
        if settings_text is None:
            path = {k: self.os_path(v) for k, v in destinations.items()}
            settings_text = (
                "[SETTINGS]\r\n"
                f"EditHFPath={path['hf']}\r\n"
                f"ExchangePath={path['exchange']}\r\n"
                f"FormatWizardPath={path['formats']}\r\n"
                "Is64BitWord=0\r\n"
                "\r\n[WORD PROCESSOR]\r\n"
                "Word11=0\r\nWord12=1\r\n"
                f"Word12TemplatePath={self.os_path(destinations['word'] + '/QORVEL11.DOT')}\r\n"
                "Word14=0\r\n")
        write(self.settings_file, settings_text.encode())

    PROGRAM_NAME = "apply-update"

    def os_path(self, path):
        """`path` as the program writes it."""
        return path

    def set_settings_location(self, value):
        key = os.path.join(self.config_home, "registry", "HKEY_CURRENT_USER", "Software",
                           "TESSIK", "VELDARIN", "6.0")
        os.makedirs(key)
        with open(os.path.join(key, "IniLocation"), "w") as f:
            f.write(value)

    def command(self):
        """The program's command line, once the update tree is older than the clock (see
        written_before_now)."""
        written_before_now(self.root)
        return [self.program]

    def source(self, job):
        return os.path.join(self.update, job)

    def environment(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["XDG_CONFIG_HOME"] = self.config_home
        env["XDG_CONFIG_DIRS"] = self.config_dirs
        env.update(extra or {})
        return env

    def start(self, env=None, **popen):
        return subprocess.Popen(self.command(), cwd=self.root, env=self.environment(env),
                                stdin=subprocess.DEVNULL, **popen)

    def run(self, timeout=120, env=None):
        """Runs the program to its end: (exit code, stdout bytes, stderr bytes). `env` holds
        variables to set for this run."""
        done = subprocess.run(self.command(), cwd=self.root, env=self.environment(env),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def renew(self):
        """Removes the installation and makes it again as it was made, in a new folder."""
        self.remove()
        program, settings_text = self.made_from
        Install.__init__(self, program, settings_text=settings_text, cross=self.cross)

    def remove(self):
        # Folders a scenario made read-only must be writable again to be removed, and trees may be
        # deeper than Python's recursion reaches: chmod and rm walk any depth.
        if self.cross:
            subprocess.run(["umount", "-l", self.update], capture_output=True)
        subprocess.run(["chmod", "-R", "u+rwX", "--", self.root], capture_output=True)
        subprocess.run(["rm", "-rf", "--", self.root])


class WineInstall(Install):
    """The same installation for the Windows program, run under Wine: the settings location in
    the Wine prefix's registry (one value for the whole prefix, so such installs must not be used
    side by side), paths in the settings file written as Windows sees them (Z: is the root)."""

    PROGRAM_NAME = "apply-update.exe"
    KEY = r"HKCU\Software\TESSIK\VELDARIN\6.0"

    def __init__(self, program, wine, **kwargs):
        self.wine = wine
        super().__init__(program, **kwargs)

    def os_path(self, path):
        return "Z:" + path.replace("/", "\\")

    def set_settings_location(self, value):
        subprocess.run([self.wine, "reg", "add", self.KEY, "/v", "IniLocation", "/d", value, "/f"],
                       env=self.environment(), capture_output=True, check=True, timeout=300)
        self.registry_set = True

    def remove(self):
        # The value outlives the install in the prefix, and the current user's value comes before
        # the machine's: left behind, it would name this removed install to every later test.
        if getattr(self, "registry_set", False):
            subprocess.run([self.wine, "reg", "delete", self.KEY, "/v", "IniLocation", "/f"],
                           env=self.environment(), capture_output=True, timeout=300)
            self.registry_set = False
        super().remove()

    def command(self):
        return [self.wine, self.program]

    def environment(self, extra=None):
        return super().environment(dict({"WINEDEBUG": "-all"}, **(extra or {})))


LAYOUTS = ["same", "cross"]
NAMESPACE_MARK = "APPLY_UPDATE_PRIVATE_MOUNTS"


def in_private_mounts(argv):
    """Re-runs the calling script with `argv` in a private mount namespace, so that what it mounts
    never leaks into the machine's mounts. Returns the exit code of that run, or None when this
    is that run already; a text saying why, when it cannot be done (not root, no unshare)."""
    import sys
    if os.environ.get(NAMESPACE_MARK):
        return None
    if os.geteuid() != 0:
        return "mounting a file system needs root"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        return f"no private mount namespace here: {probe.stderr.decode().strip()}"
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable] + argv,
                          env=env).returncode


def is_windows_temporary(name):
    name = os.fsencode(name)
    return name.startswith(b"~apply-update-") and name.endswith(TEMPORARY_SUFFIX)


def snapshot(root, skip=()):
    """Every entry under `root` (links not followed): {path: (kind, digest or link target)}."""
    entries = {}
    root = os.fsencode(root)
    skip = [os.fsencode(s) for s in skip]
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
        for name in dirs + files:
            path = os.path.join(folder, name)
            if path in skip:
                continue
            st = os.lstat(path)
            if os.path.islink(path):
                entries[path] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                entries[path] = ("folder", None)
            elif os.path.isfile(path):
                entries[path] = ("file", file_digest(path), st.st_mode & 0o7777)
            else:
                entries[path] = ("other", st.st_mode)
    return entries
