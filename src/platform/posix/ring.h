// ring.h - file operations queued and then run together through the kernel's submission ring
// (io_uring), one system call for many, or as plain calls one by one where the kernel has no ring
// for this process. Internal to src/platform/posix.
//
// The batch looks at, opens, closes and renames thousands of small files; each plain call costs
// a trip into the kernel. The ring takes many of them in one trip. Whether it is there is
// known only by asking: an older kernel lacks it (ENOSYS), an administrator may turn it off
// (kernel.io_uring_disabled: EPERM), a container's seccomp filter may refuse it (EPERM), an old
// kernel counts its memory against RLIMIT_MEMLOCK (ENOMEM), and a kernel may lack one of the
// operations. In each case the same operations run as plain calls, with the same results, and
// the caller cannot tell the difference but by counting system calls.
//
// Operations of one submission run in no particular order, some at once on the kernel's worker
// threads: the caller puts two that touch one entry into separate submissions.
//
// Not every operation is worth the ring. The kernel runs an open (of a name its caches know) and a
// close in the thread that submits them; a look (statx), a rename and a flush it always hands to a
// worker thread of its own, and waking that thread costs more than the plain call saves. Measured
// on 10,000 small files (Linux 6.18, ext4): with every operation through the ring the batch made
// four system calls a file fewer than plain calls, but took 60 to 80 % more system CPU and 10 to
// 40 % more time; with the opens and closes alone through it, two calls a file fewer, with the
// CPU and the time of plain calls. So by default (Use::InThread) only those go through the ring;
// the others run as plain calls in the order they were queued, before the ring's.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::posix {

class Ring {
 public:
  enum class Use : std::uint8_t {
    Plain,       // never set up the kernel's ring: every operation is a plain call
    InThread,    // the ring for the operations the kernel runs in the submitting thread
    Everything,  // the ring for every operation (to measure it again on another kernel)
  };
  explicit Ring(Use use = Use::InThread);
  Ring(Ring&&) noexcept;
  Ring& operator=(Ring&&) noexcept;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring();

  // The operations, queued until submit. The names and the buffer must stay where they are until
  // then. Each result is what the plain call gives: 0 (a descriptor for openat), or -errno; given
  // `result`, submit also writes it there (which must then stay where it is too), so a caller
  // keeps each result with the request it belongs to.
  void statx(int folder, const char* name, int flags, unsigned mask, struct statx* into,
             int* result = nullptr);
  void openat(int folder, const char* name, int flags, int* result = nullptr);
  void close(int fd);
  void renameat(int fromFolder, const char* from, int toFolder, const char* to,
                int* result = nullptr);
  void fsync(int fd, int* result = nullptr);
  std::size_t queued() const { return operations_.size(); }

  // Runs what is queued, the first time setting up the kernel's ring, and returns the results in
  // the order the operations were queued. The queue is then empty again.
  const std::vector<int>& submit();

  // Whether the operations go through the kernel's ring: known once something was submitted.
  bool usesKernelRing() const { return kernel_ != nullptr; }

  // How many operations one trip into the kernel carries at most; a longer queue takes several.
  static constexpr unsigned kDepth = 128;

 private:
  enum class Kind : std::uint8_t { Look, Open, Close, Rename, Flush };
  struct Operation {
    Kind kind;
    int folder;  // the descriptor for close and fsync
    int toFolder;
    int flags;
    unsigned mask;
    const char* name;
    const char* toName;
    struct statx* into;
    int* result;
  };
  struct Kernel;
  struct KernelDeleter {
    void operator()(Kernel* kernel) const noexcept;
  };

  void start();
  bool onKernel(Kind kind) const;
  static int runPlain(const Operation& operation);
  bool runOnKernel();

  std::vector<Operation> operations_;
  std::vector<int> results_;
  std::vector<bool> done_;
  std::vector<std::size_t> forKernel_;  // the places of the operations that go to the ring
  Use use_ = Use::InThread;
  bool started_ = false;
  std::unique_ptr<Kernel, KernelDeleter> kernel_;
};

// Use::Plain when the environment asks for plain calls (APPLY_UPDATE_PLAIN_IO=1), else
// Use::InThread: read when a work starts, so the whole work takes one path.
Ring::Use ringUseAsked();

// The status statx gave, in the form fstatat gives it (what was asked for; the rest zero).
struct stat statusOf(const struct statx& status);

}  // namespace platform::posix
