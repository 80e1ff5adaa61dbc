// bench/floor: the floor of a durable same-file-system move, the yardstick the program is measured
// against; with --checks, the same move with the program's per-file checks.
//
// Usage: floor [--checks | --by-path] [--batch FILES] SRC DST [SRC DST ...]
//
// Moves every file of each SRC tree into DST (folders created as needed, an existing name
// replaced). Folders are held open and every call is relative to them: a folder is listed with
// getdents64, an entry's type comes from the listing (d_type; a look only where the file system
// leaves it unknown), each file is renamed with renameat, and each folder that gained or lost an
// entry, or had a folder made in it, is flushed once per batch. A batch ends after FILES files
// (default: never, so the whole run is one batch), or when the open folders reach the descriptor
// limit.
//
// --checks adds what the program does for each file it renames, in the program's order: at the
// walk a statx of the file (which file it is, its mount, its attributes) and a listxattrat (no
// attribute a copy would lose); per batch one syncfs of each file system (the files' data on disk
// before their new names), then per file the identity re-check (fstatat, the very file unchanged
// since the statx) right before its renameat; then the folder flushes.
//
// --by-path is the floor as it was first measured, kept as the yardstick earlier figures were
// stated against: every entry looked at with lstat and renamed by its full path, then each changed
// folder opened by its path and flushed once, at the end.
//
// It matches no names without regard to case and copies nothing: a reference, not a tool.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// listxattrat (Linux 6.13) is newer than most C libraries; x86-64 and the other common
// architectures number it alike.
#ifdef SYS_listxattrat
constexpr long kListXattrAt = SYS_listxattrat;
#else
constexpr long kListXattrAt = 465;
#endif

struct Folder {
    int fd = -1;
    std::string path;      // for messages only
    bool changed = false;  // to flush at the end of the batch
    bool walking = false;  // the walk is inside it (or will list it): kept open across batches
};

struct Pending {
    Folder* from;
    Folder* to;
    std::string name;
    struct statx seen;
};

struct Entry {
    std::string name;
    unsigned char type;
};

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

class Mover {
public:
    Mover(bool checks, std::size_t batch, std::size_t maxOpen) : checks_(checks), batch_(batch), maxOpen_(maxOpen) {}

    void moveRoot(const char* src, const char* dst) {
        Folder* from = openFolder(nullptr, src);
        if (from == nullptr) return;
        Folder* to = makeFolder(nullptr, dst);
        if (to != nullptr) moveTree(from, to);
        leave(from);
        if (to != nullptr) leave(to);
    }

    // Ends the last batch; true when everything went well.
    bool finish() {
        settle();
        return !failed_;
    }

private:
    void fail(const char* operation, const std::string& path) {
        std::fprintf(stderr, "%s(%s): %s\n", operation, path.c_str(), std::strerror(errno));
        failed_ = true;
    }

    static std::string join(const Folder* folder, const char* name) {
        return folder == nullptr ? std::string(name) : folder->path + "/" + name;
    }

    Folder* hold(int fd, std::string path) {
        folders_.push_back(std::make_unique<Folder>());
        Folder* folder = folders_.back().get();
        folder->fd = fd;
        folder->path = std::move(path);
        folder->walking = true;
        ++open_;
        return folder;
    }

    Folder* openFolder(Folder* parent, const char* name) {
        const int fd = ::openat(parent == nullptr ? AT_FDCWD : parent->fd, name,
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            fail("list", join(parent, name));
            return nullptr;
        }
        return hold(fd, join(parent, name));
    }

    // The folder `name` of `parent` (of the working folder when null), made when missing; its
    // parent then changed. A parent given by path is held for its flush only.
    Folder* makeFolder(Folder* parent, const char* name) {
        if (::mkdirat(parent == nullptr ? AT_FDCWD : parent->fd, name, 0755) == 0) {
            if (parent != nullptr) {
                parent->changed = true;
            } else {
                std::string path = name;
                const auto slash = path.find_last_of('/');
                path = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
                if (Folder* above = openFolder(nullptr, path.c_str())) {
                    above->changed = true;
                    above->walking = false;
                }
            }
        } else if (errno != EEXIST) {
            fail("create", join(parent, name));
            return nullptr;
        }
        return openFolder(parent, name);
    }

    // The walk has left `folder`: it stays open only while its flush or a pending rename needs it.
    void leave(Folder* folder) {
        folder->walking = false;
        if (!folder->changed) {
            ::close(folder->fd);
            folder->fd = -1;
            --open_;
        }
    }

    std::vector<Entry> list(Folder* folder) {
        std::vector<Entry> entries;
        for (;;) {
            const long got = ::syscall(SYS_getdents64, folder->fd, buffer_, sizeof buffer_);
            if (got < 0) {
                fail("list", folder->path);
                break;
            }
            if (got == 0) break;
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const linux_dirent64*>(buffer_ + at);
                at += entry->d_reclen;
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
                entries.push_back({entry->d_name, entry->d_type});
            }
        }
        return entries;
    }

    void moveTree(Folder* from, Folder* to) {
        for (const Entry& entry : list(from)) {
            unsigned char type = entry.type;
            if (type == DT_UNKNOWN) {
                struct stat status{};
                if (::fstatat(from->fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                    fail("stat", join(from, entry.name.c_str()));
                    continue;
                }
                type = S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
            }
            if (type == DT_DIR) {
                Folder* subFrom = openFolder(from, entry.name.c_str());
                if (subFrom == nullptr) continue;
                Folder* subTo = makeFolder(to, entry.name.c_str());
                if (subTo != nullptr) moveTree(subFrom, subTo);
                leave(subFrom);
                if (subTo != nullptr) leave(subTo);
            } else if (checks_) {
                enqueue(from, to, entry.name);
            } else if (::renameat(from->fd, entry.name.c_str(), to->fd, entry.name.c_str()) != 0) {
                fail("rename", join(from, entry.name.c_str()));
            } else {
                from->changed = to->changed = true;
                counted();
            }
        }
    }

    // --checks: the file looked at and its attributes checked now, renamed when the batch ends.
    void enqueue(Folder* from, Folder* to, const std::string& name) {
        Pending pending{from, to, name, {}};
        if (::statx(from->fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID,
                    &pending.seen) != 0) {
            fail("stat", join(from, name.c_str()));
            return;
        }
        if (hasAttributes(from, name)) {
            fail("attributes (a copy would be needed)", join(from, name.c_str()));
            return;
        }
        from->changed = to->changed = true;
        pending_.push_back(std::move(pending));
        counted();
    }

    // As the program decides it: listxattrat relative to the folder, or where the kernel refuses it
    // (older than Linux 6.13, or a filter) the folder's /proc/self/fd path; a file system without
    // extended attributes has none.
    bool hasAttributes(const Folder* folder, const std::string& name) {
        long size = -1;
        if (listXattrAt_) {
            size = ::syscall(kListXattrAt, folder->fd, name.c_str(), AT_SYMLINK_NOFOLLOW, static_cast<char*>(nullptr),
                             std::size_t{0});
            if (size < 0 && (errno == ENOSYS || errno == EPERM)) listXattrAt_ = false;
        }
        if (!listXattrAt_) {
            const std::string path = "/proc/self/fd/" + std::to_string(folder->fd) + "/" + name;
            size = ::llistxattr(path.c_str(), nullptr, 0);
        }
        if (size == 0 || (size < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))) return false;
        if (size > 0) errno = ENOTSUP;
        return true;
    }

    void counted() {
        if (++inBatch_ == batch_ || open_ + 2 >= maxOpen_) settle();
    }

    static bool unchanged(const struct statx& seen, const struct stat& now) {
        return now.st_dev == makedev(seen.stx_dev_major, seen.stx_dev_minor) && now.st_ino == seen.stx_ino &&
               now.st_size == static_cast<off_t>(seen.stx_size) && now.st_mtim.tv_sec == seen.stx_mtime.tv_sec &&
               now.st_mtim.tv_nsec == seen.stx_mtime.tv_nsec && now.st_ctim.tv_sec == seen.stx_ctime.tv_sec &&
               now.st_ctim.tv_nsec == seen.stx_ctime.tv_nsec;
    }

    void settle() {
        if (!pending_.empty()) {
            std::map<dev_t, int> fileSystems;  // one held folder on each
            for (const Pending& pending : pending_) {
                fileSystems.emplace(makedev(pending.seen.stx_dev_major, pending.seen.stx_dev_minor), pending.to->fd);
            }
            for (const auto& [device, fd] : fileSystems) {
                if (::syncfs(fd) != 0) fail("syncfs", "a file system of the batch");
            }
            for (const Pending& pending : pending_) {
                struct stat now{};
                if (::fstatat(pending.from->fd, pending.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
                    fail("stat", join(pending.from, pending.name.c_str()));
                } else if (!unchanged(pending.seen, now)) {
                    errno = ESTALE;
                    fail("rename", join(pending.from, pending.name.c_str()));
                } else if (::renameat(pending.from->fd, pending.name.c_str(), pending.to->fd, pending.name.c_str()) != 0) {
                    fail("rename", join(pending.from, pending.name.c_str()));
                }
            }
            pending_.clear();
        }
        std::vector<std::unique_ptr<Folder>> kept;
        for (auto& folder : folders_) {
            if (folder->fd >= 0 && folder->changed) {
                if (::fsync(folder->fd) != 0 && errno != EINVAL) fail("flush", folder->path);
                folder->changed = false;
            }
            if (folder->fd >= 0 && !folder->walking) {
                ::close(folder->fd);
                folder->fd = -1;
                --open_;
            }
            if (folder->fd >= 0) kept.push_back(std::move(folder));
        }
        folders_ = std::move(kept);
        inBatch_ = 0;
    }

    const bool checks_;
    const std::size_t batch_;    // 0: no limit
    const std::size_t maxOpen_;  // folders held open at most
    std::vector<std::unique_ptr<Folder>> folders_;
    std::size_t open_ = 0;
    std::vector<Pending> pending_;
    std::size_t inBatch_ = 0;
    bool failed_ = false;
    bool listXattrAt_ = true;  // false once the kernel refused listxattrat
    alignas(linux_dirent64) char buffer_[64 * 1024];
};

// --by-path: the first floor.
struct ByPath {
    std::set<std::string> folders;  // to flush once the renames are done
    bool failed = false;

    void fail(const char* operation, const std::string& path) {
        std::fprintf(stderr, "%s(%s): %s\n", operation, path.c_str(), std::strerror(errno));
        failed = true;
    }

    static std::string parentOf(const std::string& path) {
        const auto slash = path.find_last_of('/');
        return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
    }

    void moveTree(const std::string& src, const std::string& dst) {
        if (::mkdir(dst.c_str(), 0755) == 0) {
            folders.insert(parentOf(dst));
        } else if (errno != EEXIST) {
            fail("create", dst);
            return;
        }
        DIR* dir = ::opendir(src.c_str());
        if (dir == nullptr) {
            fail("list", src);
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string from = src + "/" + name;
            const std::string to = dst + "/" + name;
            struct stat status{};
            if (::lstat(from.c_str(), &status) != 0) {
                fail("stat", from);
            } else if (S_ISDIR(status.st_mode)) {
                moveTree(from, to);
            } else if (::rename(from.c_str(), to.c_str()) != 0) {
                fail("rename", from);
            } else {
                folders.insert(src);
                folders.insert(dst);
            }
        }
        ::closedir(dir);
    }

    bool finish() {
        for (const auto& folder : folders) {
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0) fail("flush", folder);
            if (fd >= 0) ::close(fd);
        }
        return !failed;
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool checks = false;
    bool byPath = false;
    std::size_t batch = 0;
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (std::strcmp(argv[first], "--checks") == 0) {
            checks = true;
        } else if (std::strcmp(argv[first], "--by-path") == 0) {
            byPath = true;
        } else if (std::strcmp(argv[first], "--batch") == 0 && first + 1 < argc) {
            batch = std::strtoul(argv[++first], nullptr, 10);
        } else {
            first = argc;  // unknown option: the usage below
        }
    }
    const int pairs = argc - first;
    if (pairs < 2 || pairs % 2 != 0 || (byPath && (checks || batch != 0))) {
        std::fprintf(stderr, "usage: floor [--checks | --by-path] [--batch FILES] SRC DST [SRC DST ...]\n");
        return 2;
    }
    if (byPath) {
        ByPath mover;
        for (int i = first; i + 1 < argc; i += 2) mover.moveTree(argv[i], argv[i + 1]);
        return mover.finish() ? 0 : 1;
    }
    // As many folders open as the hard limit allows, so batches end by their size, not by it.
    struct rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    const std::size_t maxOpen = files.rlim_cur > 64 ? static_cast<std::size_t>(files.rlim_cur) - 32 : 32;

    auto mover = std::make_unique<Mover>(checks, batch, maxOpen);
    for (int i = first; i + 1 < argc; i += 2) mover->moveRoot(argv[i], argv[i + 1]);
    return mover->finish() ? 0 : 1;
}
