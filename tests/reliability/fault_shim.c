// fault_shim.c - an LD_PRELOAD library for the fault-injection test: it logs the program's file
// system calls that decide durability, and makes one chosen call fail.
//
//   APPLY_UPDATE_FAULT_LOG=<file>   each call below is appended there as one line:
//                                   "<kind> <result> <errno> <path> [<second path>]"
//   APPLY_UPDATE_FAULT=<kind>:<n>   the n-th call (from 0) of that kind fails instead of running;
//                                   "*" for <n>: every call of that kind fails; several such
//                                   faults of different kinds are separated by commas
//   APPLY_UPDATE_FAULT_REWRITE=<file>  right after the first syncfs that succeeds, the start of
//                                   <file> is overwritten with the text of
//                                   APPLY_UPDATE_FAULT_REWRITE_WITH, as another process writing
//                                   the file at that moment would
//
// Kinds: file_flush (fsync or fdatasync of a file), folder_flush (the same of a folder), fs_flush
// (syncfs), rename (rename, renameat, renameat2), remove (unlink, unlinkat of a file), write (a
// write to a regular file: the failing call writes half and the next write to that file fails with
// ENOSPC, as on a file system that fills up), copy_range (copy_file_range: ENOSPC). Flushes,
// renames and removals fail with EIO. Also logged, never failed: close of a regular file, mkdir,
// mkdirat. The kernel's submission ring (io_uring, through liburing) is refused as a kernel
// without it refuses it, so the program makes these calls through the C library, where this
// library sees them: the scenarios run its plain path. With APPLY_UPDATE_FAULT_REFUSE_COPY_RANGE=1 every copy_file_range is refused with EXDEV,
// as between two file systems, so that copies go through write. Paths are the kernel's names of the descriptors, so they are absolute and resolved.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum kind { FILE_FLUSH, FOLDER_FLUSH, FS_FLUSH, RENAME, REMOVE, WRITE, COPY_RANGE, KINDS };
static const char* const kind_names[KINDS] = {"file_flush", "folder_flush", "fs_flush", "rename",
                                              "remove",     "write",        "copy_range"};

enum { NONE = -1, EVERY = -2 };
static long fault_index[KINDS] = {NONE, NONE, NONE, NONE, NONE, NONE, NONE};
static long counts[KINDS];
static int log_fd = -2;      // -2: not opened yet, -1: no log wanted
static int short_fd = -1;    // the file whose next write fails after a short one
static int refuse_copy_range;

static void set_up(void) {
  if (log_fd != -2) return;
  log_fd = -1;
  const char* log = getenv("APPLY_UPDATE_FAULT_LOG");
  if (log != NULL && *log != '\0') {
    log_fd = (int)syscall(SYS_open, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  const char* refuse = getenv("APPLY_UPDATE_FAULT_REFUSE_COPY_RANGE");
  refuse_copy_range = refuse != NULL && strcmp(refuse, "1") == 0;
  const char* fault = getenv("APPLY_UPDATE_FAULT");
  while (fault != NULL && *fault != '\0') {
    const char* colon = strchr(fault, ':');
    if (colon == NULL) return;
    for (int k = 0; k < KINDS; ++k) {
      if (strlen(kind_names[k]) == (size_t)(colon - fault) &&
          strncmp(kind_names[k], fault, (size_t)(colon - fault)) == 0) {
        fault_index[k] = colon[1] == '*' ? EVERY : strtol(colon + 1, NULL, 10);
      }
    }
    fault = strchr(colon, ',');
    if (fault != NULL) ++fault;
  }
}

// True when this call of `k` is the one to fail; counts it either way.
static int fails(int k) {
  set_up();
  const long index = counts[k]++;
  return fault_index[k] == EVERY || (fault_index[k] != NONE && index == fault_index[k]);
}

static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

static void at_path(int dirfd, const char* name, char* out, size_t size) {
  if (name[0] == '/') {
    snprintf(out, size, "%s", name);
    return;
  }
  char folder[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (getcwd(folder, sizeof folder) == NULL) folder[0] = '\0';
  } else {
    fd_path(dirfd, folder, sizeof folder);
  }
  snprintf(out, size, "%s/%s", folder, name);
}

static void log_call(const char* what, long result, int error, const char* first,
                     const char* second, int injected) {
  set_up();
  if (log_fd < 0) return;
  // Paths may hold any byte but a NUL; a newline in them would split the line, so it is escaped.
  char line[3 * PATH_MAX + 128];
  int n = snprintf(line, sizeof line, "%s %ld %d%s", what, result, error, injected ? " injected" : "");
  const char* paths[2] = {first, second};
  for (int p = 0; p < 2 && paths[p] != NULL; ++p) {
    line[n++] = '\t';
    for (const char* c = paths[p]; *c != '\0' && n < (int)sizeof line - 8; ++c) {
      if (*c == '\n' || *c == '\\' || *c == '\t') n += snprintf(line + n, 8, "\\x%02x", (unsigned char)*c);
      else line[n++] = *c;
    }
  }
  line[n++] = '\n';
  syscall(SYS_write, log_fd, line, (size_t)n);
}

static int is_kind(int fd, mode_t type) {
  struct stat status;
  return fstat(fd, &status) == 0 && (status.st_mode & S_IFMT) == type;
}

// Logs a call that ran, keeping its errno for the caller.
static long ran(const char* kind, long result, const char* first, const char* second) {
  const int error = errno;
  log_call(kind, result, result < 0 ? error : 0, first, second, 0);
  errno = error;
  return result;
}

// Logs a call made to fail with `error`; returns -1 with errno set, as the call would.
static int injected(const char* kind, int error, const char* first, const char* second) {
  log_call(kind, -1, error, first, second, 1);
  errno = error;
  return -1;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int flush(int fd, int (*real)(int)) {
  const int k = is_kind(fd, S_IFDIR) ? FOLDER_FLUSH : FILE_FLUSH;
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  if (fails(k)) return injected(kind_names[k], EIO, path, NULL);
  return (int)ran(kind_names[k], real(fd), path, NULL);
}

int fsync(int fd) { return flush(fd, REAL(fsync)); }
int fdatasync(int fd) { return flush(fd, REAL(fdatasync)); }

// APPLY_UPDATE_FAULT_REWRITE's write, once.
static void rewrite_once(void) {
  static int done;
  const char* file = getenv("APPLY_UPDATE_FAULT_REWRITE");
  const char* with = getenv("APPLY_UPDATE_FAULT_REWRITE_WITH");
  if (done || file == NULL || with == NULL) return;
  done = 1;
  const int out = (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CLOEXEC);
  if (out < 0) return;
  syscall(SYS_pwrite64, out, with, strlen(with), (off_t)0);
  syscall(SYS_close, out);
}

int syncfs(int fd) {
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  if (fails(FS_FLUSH)) return injected("fs_flush", EIO, path, NULL);
  const int result = (int)ran("fs_flush", REAL(syncfs)(fd), path, NULL);
  const int error = errno;
  if (result == 0) rewrite_once();
  errno = error;
  return result;
}

int renameat2(int oldfd, const char* old, int newfd, const char* new, unsigned flags) {
  char from[PATH_MAX], to[PATH_MAX];
  at_path(oldfd, old, from, sizeof from);
  at_path(newfd, new, to, sizeof to);
  if (fails(RENAME)) return injected("rename", EIO, from, to);
  return (int)ran("rename", REAL(renameat2)(oldfd, old, newfd, new, flags), from, to);
}

int renameat(int oldfd, const char* old, int newfd, const char* new) {
  char from[PATH_MAX], to[PATH_MAX];
  at_path(oldfd, old, from, sizeof from);
  at_path(newfd, new, to, sizeof to);
  if (fails(RENAME)) return injected("rename", EIO, from, to);
  return (int)ran("rename", REAL(renameat)(oldfd, old, newfd, new), from, to);
}

int rename(const char* old, const char* new) {
  char from[PATH_MAX], to[PATH_MAX];
  at_path(AT_FDCWD, old, from, sizeof from);
  at_path(AT_FDCWD, new, to, sizeof to);
  if (fails(RENAME)) return injected("rename", EIO, from, to);
  return (int)ran("rename", REAL(rename)(old, new), from, to);
}

int unlinkat(int dirfd, const char* name, int flags) {
  if ((flags & AT_REMOVEDIR) != 0) return REAL(unlinkat)(dirfd, name, flags);
  char path[PATH_MAX];
  at_path(dirfd, name, path, sizeof path);
  if (fails(REMOVE)) return injected("remove", EIO, path, NULL);
  return (int)ran("remove", REAL(unlinkat)(dirfd, name, flags), path, NULL);
}

int unlink(const char* name) {
  char path[PATH_MAX];
  at_path(AT_FDCWD, name, path, sizeof path);
  if (fails(REMOVE)) return injected("remove", EIO, path, NULL);
  return (int)ran("remove", REAL(unlink)(name), path, NULL);
}

int mkdirat(int dirfd, const char* name, mode_t mode) {
  char path[PATH_MAX];
  at_path(dirfd, name, path, sizeof path);
  return (int)ran("mkdir", REAL(mkdirat)(dirfd, name, mode), path, NULL);
}

int mkdir(const char* name, mode_t mode) {
  char path[PATH_MAX];
  at_path(AT_FDCWD, name, path, sizeof path);
  return (int)ran("mkdir", REAL(mkdir)(name, mode), path, NULL);
}

int close(int fd) {
  char path[PATH_MAX] = "";
  const int regular = log_fd != -1 && fd != log_fd && is_kind(fd, S_IFREG);
  if (regular) fd_path(fd, path, sizeof path);
  const int result = REAL(close)(fd);
  if (regular) ran("close", result, path, NULL);
  return result;
}

ssize_t write(int fd, const void* data, size_t size) {
  if (fd <= 2 || fd == log_fd || !is_kind(fd, S_IFREG)) return REAL(write)(fd, data, size);
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  if (fd == short_fd) {
    short_fd = -1;
    return injected("write", ENOSPC, path, NULL);
  }
  if (fails(WRITE)) {
    if (size < 2) return injected("write", ENOSPC, path, NULL);
    short_fd = fd;
    const ssize_t written = REAL(write)(fd, data, size / 2);
    log_call("write", (long)written, 0, path, NULL, 1);
    return written;
  }
  return ran("write", REAL(write)(fd, data, size), path, NULL);
}

ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t size,
                        unsigned flags) {
  set_up();
  if (refuse_copy_range) {
    errno = EXDEV;
    return -1;
  }
  char path[PATH_MAX];
  fd_path(out, path, sizeof path);
  if (fails(COPY_RANGE)) return injected("copy_range", ENOSPC, path, NULL);
  return ran("copy_range", REAL(copy_file_range)(in, in_at, out, out_at, size, flags), path, NULL);
}

// liburing's set-up, refused with ENOSYS (its own convention: -errno returned).
struct io_uring;
struct io_uring_params;
int io_uring_queue_init_params(unsigned entries, struct io_uring* ring,
                               struct io_uring_params* params) {
  (void)entries;
  (void)ring;
  (void)params;
  return -ENOSYS;
}
int io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
  (void)entries;
  (void)ring;
  (void)flags;
  return -ENOSYS;
}
