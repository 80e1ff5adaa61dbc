#!/usr/bin/env python3
# block_log.py - a FUSE file system that serves the disk images of one folder and logs, in the
# order they arrive, every write to them and every flush of them. A loop device set up on such an
# image hands it the writes of the file system mounted there, and turns each of that file system's
# cache flushes (REQ_PREFLUSH, and the flush after a FUA write, since a loop device offers no FUA)
# into an fsync of the image: the log then holds exactly what a disk was asked to keep, and when.
#
#   block_log.py BACKING MOUNTPOINT LOG      serves BACKING's files at MOUNTPOINT until unmounted
#
# The log is a sequence of records: a header (kind, image index, offset, length), then for a
# write its data. Image indexes follow the sorted names of BACKING's files.
import errno
import os
import stat
import struct
import sys

HEADER = struct.Struct("<cIQI")
WRITE = b"W"
FLUSH = b"F"


def read_log(path):
    """The records of a log, in order: (kind, image index, offset, data or None); and where in
    the log each record starts."""
    records = []
    starts = []
    with open(path, "rb") as f:
        log = f.read()
    at = 0
    while at < len(log):
        starts.append(at)
        kind, image, offset, length = HEADER.unpack_from(log, at)
        at += HEADER.size
        data = None
        if kind == WRITE:
            data = log[at:at + length]
            at += length
        records.append((kind, image, offset, data))
    return records, starts


def serve(backing, mountpoint, log_path):
    import fusepy

    names = sorted(os.listdir(backing))

    class Images(fusepy.Operations):
        use_ns = True

        def __init__(self):
            # Unbuffered: whoever reads the log's size after a flush has returned finds every
            # record that came before it.
            self.log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o600)
            self.files = {}

        def record(self, kind, image, offset, data=b""):
            os.write(self.log, HEADER.pack(kind, image, offset, len(data)) + data)

        def image(self, path):
            name = path.lstrip("/")
            if name not in names:
                raise fusepy.FuseOSError(errno.ENOENT)
            return names.index(name), os.path.join(backing, name)

        def getattr(self, path, fh=None):
            if path == "/":
                return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
            st = os.stat(self.image(path)[1])
            return {"st_mode": st.st_mode, "st_nlink": st.st_nlink, "st_size": st.st_size,
                    "st_uid": st.st_uid, "st_gid": st.st_gid, "st_atime": st.st_atime_ns,
                    "st_mtime": st.st_mtime_ns, "st_ctime": st.st_ctime_ns}

        def readdir(self, path, fh):
            return [".", ".."] + names

        def open(self, path, flags):
            index, real = self.image(path)
            fd = os.open(real, os.O_RDWR)
            self.files[fd] = index
            return fd

        def read(self, path, size, offset, fh):
            return os.pread(fh, size, offset)

        def write(self, path, data, offset, fh):
            self.record(WRITE, self.files[fh], offset, data)
            return os.pwrite(fh, data, offset)

        # The log is the disk: the backing file itself never needs to reach stable storage.
        def fsync(self, path, datasync, fh):
            self.record(FLUSH, self.files[fh], 0)
            return 0

        # FUSE's flush comes when a descriptor of the image is closed, asks nothing to be kept,
        # and is no mark.
        def flush(self, path, fh):
            return 0

        def release(self, path, fh):
            self.files.pop(fh, None)
            os.close(fh)
            return 0

        def truncate(self, path, length, fh=None):
            raise fusepy.FuseOSError(errno.EPERM)

    # One thread, so that requests are answered, and logged, in the order the kernel sent them;
    # big writes, so that a loop device's request reaches the log in few pieces.
    fusepy.FUSE(Images(), mountpoint, foreground=True, nothreads=True, big_writes=True,
                max_write=1 << 20, allow_other=False, default_permissions=True)


if __name__ == "__main__":
    serve(*sys.argv[1:4])
