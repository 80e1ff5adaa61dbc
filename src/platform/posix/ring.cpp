// ring.cpp - the kernel's submission ring, or plain calls where it is missing (see ring.h).
#include "platform/posix/ring.h"

#include <liburing.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace platform::posix {

struct Ring::Kernel {
  io_uring ring{};
};

void Ring::KernelDeleter::operator()(Kernel* kernel) const noexcept {
  if (kernel == nullptr) return;
  io_uring_queue_exit(&kernel->ring);
  delete kernel;
}

Ring::Ring(Use use) : use_(use) {}
Ring::Ring(Ring&&) noexcept = default;
Ring& Ring::operator=(Ring&&) noexcept = default;
Ring::~Ring() = default;

void Ring::statx(int folder, const char* name, int flags, unsigned mask, struct statx* into,
                 int* result) {
  operations_.push_back({Kind::Look, folder, -1, flags, mask, name, nullptr, into, result});
}

void Ring::openat(int folder, const char* name, int flags, int* result) {
  operations_.push_back({Kind::Open, folder, -1, flags, 0, name, nullptr, nullptr, result});
}

void Ring::close(int fd) {
  operations_.push_back({Kind::Close, fd, -1, 0, 0, nullptr, nullptr, nullptr, nullptr});
}

void Ring::renameat(int fromFolder, const char* from, int toFolder, const char* to, int* result) {
  operations_.push_back({Kind::Rename, fromFolder, toFolder, 0, 0, from, to, nullptr, result});
}

void Ring::fsync(int fd, int* result) {
  operations_.push_back({Kind::Flush, fd, -1, 0, 0, nullptr, nullptr, nullptr, result});
}

namespace {

// Every operation the batch queues; a kernel that lacks one gets plain calls for all.
bool supportsAll(io_uring& ring) {
  io_uring_probe* const probe = io_uring_get_probe_ring(&ring);
  if (probe == nullptr) return false;
  bool all = true;
  for (const int operation :
       {IORING_OP_STATX, IORING_OP_OPENAT, IORING_OP_CLOSE, IORING_OP_RENAMEAT, IORING_OP_FSYNC}) {
    all = all && io_uring_opcode_supported(probe, operation) != 0;
  }
  io_uring_free_probe(probe);
  return all;
}

int resultOf(int returned) { return returned < 0 ? -errno : returned; }

}  // namespace

void Ring::start() {
  started_ = true;
  if (use_ == Use::Plain) return;
  auto kernel = std::make_unique<Kernel>();
  // One thread submits and waits: the kernel then runs the completions' work when it is waited
  // for, not by interrupting the thread. Kernels before 6.1 refuse these flags (EINVAL), and get
  // a ring without them.
  io_uring_params params{};
  params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN |
                 IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  int error = io_uring_queue_init_params(kDepth, &kernel->ring, &params);
  if (error == -EINVAL) {
    params = io_uring_params{};
    error = io_uring_queue_init_params(kDepth, &kernel->ring, &params);
  }
  if (error < 0) {
    use_ = Use::Plain;  // missing or refused: there is no ring to take down
    return;
  }
  std::unique_ptr<Kernel, KernelDeleter> set(kernel.release());
  if (!supportsAll(set->ring)) {
    use_ = Use::Plain;
    return;  // the deleter takes the ring down
  }
  kernel_ = std::move(set);
}

bool Ring::onKernel(Kind kind) const {
  if (use_ == Use::Everything) return true;
  return use_ == Use::InThread && (kind == Kind::Open || kind == Kind::Close);
}

int Ring::runPlain(const Operation& operation) {
  switch (operation.kind) {
    case Kind::Look:
      return resultOf(::statx(operation.folder, operation.name, operation.flags, operation.mask,
                              operation.into));
    case Kind::Open: return resultOf(::openat(operation.folder, operation.name, operation.flags));
    case Kind::Close: return resultOf(::close(operation.folder));
    case Kind::Rename:
      return resultOf(
          ::renameat(operation.folder, operation.name, operation.toFolder, operation.toName));
    case Kind::Flush: return resultOf(::fsync(operation.folder));
  }
  return -EINVAL;
}

// Submits the queue in rounds of up to kDepth and collects every completion. Returns false when
// the kernel stopped taking submissions; the operations without a result then never reached it.
bool Ring::runOnKernel() {
  io_uring& ring = kernel_->ring;
  std::size_t next = 0;
  while (next < forKernel_.size()) {
    unsigned count = 0;
    while (next + count < forKernel_.size()) {
      io_uring_sqe* const entry = io_uring_get_sqe(&ring);
      if (entry == nullptr) break;
      const std::size_t at = forKernel_[next + count];
      const Operation& operation = operations_[at];
      switch (operation.kind) {
        case Kind::Look:
          io_uring_prep_statx(entry, operation.folder, operation.name, operation.flags,
                              operation.mask, operation.into);
          break;
        case Kind::Open:
          io_uring_prep_openat(entry, operation.folder, operation.name, operation.flags, 0);
          break;
        case Kind::Close: io_uring_prep_close(entry, operation.folder); break;
        case Kind::Rename:
          io_uring_prep_renameat(entry, operation.folder, operation.name, operation.toFolder,
                                 operation.toName, 0);
          break;
        case Kind::Flush: io_uring_prep_fsync(entry, operation.folder, 0); break;
      }
      io_uring_sqe_set_data64(entry, at);
      ++count;
    }
    unsigned completed = 0;
    while (completed < count) {
      const int submitted = io_uring_submit_and_wait(&ring, count - completed);
      // Refused with none of the round taken in: nothing of it ran, and it runs plainly. Once
      // the kernel took some, their completions are waited for (the refusals that pass, EAGAIN
      // and EBUSY, ask for that).
      if (submitted < 0 && submitted != -EINTR && io_uring_sq_ready(&ring) == count) {
        return false;
      }
      const bool broken = submitted < 0 && submitted != -EINTR && submitted != -EAGAIN &&
                          submitted != -EBUSY;
      io_uring_cqe* completion = nullptr;
      unsigned head = 0;
      unsigned seen = 0;
      io_uring_for_each_cqe(&ring, head, completion) {
        const std::size_t at = static_cast<std::size_t>(io_uring_cqe_get_data64(completion));
        results_[at] = completion->res;
        done_[at] = true;
        ++seen;
      }
      io_uring_cq_advance(&ring, seen);
      completed += seen;
      if (broken && completed < count) {
        // Refused for good with part of the round taken in: what the kernel took and did not
        // complete may have run, so it is not run again; it fails with the kernel's error. What
        // it never took (the last entries queued) runs plainly.
        const unsigned untaken = io_uring_sq_ready(&ring);
        for (unsigned k = 0; k + untaken < count; ++k) {
          const std::size_t at = forKernel_[next + k];
          if (!done_[at]) {
            results_[at] = submitted;
            done_[at] = true;
          }
        }
        return false;
      }
    }
    next += count;
  }
  return true;
}

const std::vector<int>& Ring::submit() {
  // An operation that never ran reads as failed, never as done.
  results_.assign(operations_.size(), -ECANCELED);
  done_.assign(operations_.size(), false);
  // Set up on the first operation it would take: a work that never asks for one never pays for it.
  if (!started_ && kernel_ == nullptr && use_ != Use::Plain) {
    for (const Operation& operation : operations_) {
      if (onKernel(operation.kind)) {
        start();
        break;
      }
    }
  }
  forKernel_.clear();
  for (std::size_t i = 0; i < operations_.size(); ++i) {
    if (kernel_ != nullptr && onKernel(operations_[i].kind)) {
      forKernel_.push_back(i);
    } else {
      results_[i] = runPlain(operations_[i]);
      done_[i] = true;
    }
  }
  if (!forKernel_.empty() && !runOnKernel()) {
    // The kernel took no more: what it did not run runs plainly, now and from now on.
    kernel_.reset();
    use_ = Use::Plain;
  }
  for (std::size_t i = 0; i < operations_.size(); ++i) {
    if (!done_[i]) results_[i] = runPlain(operations_[i]);
    if (operations_[i].result != nullptr) *operations_[i].result = results_[i];
  }
  operations_.clear();
  return results_;
}

Ring::Use ringUseAsked() {
  const char* const value = std::getenv("APPLY_UPDATE_PLAIN_IO");
  return value != nullptr && std::strcmp(value, "1") == 0 ? Ring::Use::Plain : Ring::Use::InThread;
}

struct stat statusOf(const struct statx& status) {
  struct stat result{};
  result.st_dev = makedev(status.stx_dev_major, status.stx_dev_minor);
  result.st_ino = status.stx_ino;
  result.st_size = static_cast<off_t>(status.stx_size);
  result.st_mode = status.stx_mode;
  result.st_nlink = status.stx_nlink;
  result.st_uid = status.stx_uid;
  result.st_gid = status.stx_gid;
  result.st_mtim = {status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec};
  result.st_ctim = {status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec};
  return result;
}

}  // namespace platform::posix
