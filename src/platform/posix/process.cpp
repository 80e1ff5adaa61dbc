// process.cpp - start-up, the program's own path and the console on POSIX.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/posix/io.h"
#include "platform/posix/transfer_state.h"
#include "text/utf8.h"

namespace platform {


bool startUp() {
  // The program's text handling is its own (UTF-16 inside, UTF-8 outside), so the C locale is
  // enough; a closed pipe on standard output must not kill the run halfway through a move.
  if (std::setlocale(LC_ALL, "C") == nullptr) return false;
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return false;
  // Nor may a writer that opens a file while the run holds its lease for a moment (see
  // posix::writerCheck): the kernel tells the lease holder with SIGIO, whose default action
  // ends the process. The program uses no signal-driven input or output.
  if (std::signal(SIGIO, SIG_IGN) == SIG_ERR) return false;
  return true;
}

Text programPath() {
  // readlink does not say whether the buffer was large enough, so grow it until the path fits.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return Text();
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return text::fromUtf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Text absolutePath(const Text& path) {
  if (path.empty() || path.find(u'\0') != Text::npos) return path;
  const std::string given = text::toUtf8(path);
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(given.c_str(), nullptr),
                                                             &std::free);
  if (resolved) return text::fromUtf8(resolved.get());
  if (given.front() == '/') return path;
  const std::unique_ptr<char, decltype(&std::free)> current(::getcwd(nullptr, 0), &std::free);
  if (!current) return path;
  return text::joinPath(text::fromUtf8(current.get()), path);
}

bool writeOutput(const Text& text) {
  return posix::writeAll(STDOUT_FILENO, text::toUtf8(text)) == 0;
}

void bufferOutput(OutputBuffer& buffer, std::u16string_view text) {
  // Enough lines for a batch of small files in one write, little enough to keep a pipe's reader
  // going.
  constexpr std::size_t kWrittenFrom = std::size_t{1} << 15;
  // While a finished move waits, the lines wait too, for the next settling: written now, they
  // would need that move completed with a flush of its own.
  buffer.pending += text;
  if (buffer.pending.size() >= kWrittenFrom &&
      (buffer.sequence == nullptr || !posix::finishedMoveWaits(*buffer.sequence))) {
    flushOutput(buffer);
  }
}

// An earlier move of the buffer's sequence whose last flushes and removals still wait is
// completed first, so that its failure lines come before this move's lines.
void flushOutput(OutputBuffer& buffer) {
  if (buffer.pending.empty()) return;
  if (buffer.sequence != nullptr) posix::completeFinishedMove(*buffer.sequence);
  writeOutput(buffer.pending);
  buffer.pending.clear();
}

void writeError(const Text& line) {
  posix::writeAll(STDERR_FILENO, text::toUtf8(line) + "\n");
}

void writeError(OutputBuffer& buffer, const Text& line) {
  if (buffer.sequence != nullptr) posix::completeFinishedMove(*buffer.sequence);
  flushOutput(buffer);
  writeError(line);
}

}  // namespace platform
