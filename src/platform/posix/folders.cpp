// folders.cpp - the work of one move on POSIX: its start and end, and the folders it finds and
// holds open. Source folders at or below the source root are opened relative to their open
// parent and never through a link; destination folders are found by their path, each component
// matched without regard to case as Windows matches it, and opened below the job's destination
// folder relative to their open parent, through a link only when it is trusted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include "platform/posix/transfer_state.h"
#include "text/names.h"
#include "text/utf8.h"

namespace platform {

namespace posix {

namespace {

HeldFolder holdFolder(int fd, std::string path) {
  auto folder = std::make_shared<FolderHandle>();
  folder->fd = FileDescriptor(fd);
  folder->path = std::move(path);
  struct stat status{};
  if (::fstat(fd, &status) == 0) {
    folder->device = status.st_dev;
    folder->inode = status.st_ino;
  }
  return folder;
}

OpenedFolder notOpened(ListingStatus status, Text linkedFolder = {}, int error = 0) {
  return {nullptr, status, std::move(linkedFolder), error};
}

// The sub-folder `name` of the open folder `parent`, never through a link; `key` is its path as
// given. A file standing where the folder should be counts as no folder at all.
OpenedFolder openBelow(TransferState& state, const Text& key, const FolderHandle& parent,
                       const Text& name) {
  if (name == u"." || name == u"..") return notOpened(ListingStatus::Missing);
  std::string actual = text::toUtf8(name);
  struct stat status{};
  if (::fstatat(parent.fd.fd, actual.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return notOpened(ListingStatus::Failed, {}, errno);
    const std::optional<std::string> variant =
        findVariant(indexOf(state, parent.path, parent.fd.fd, false), name);
    if (!variant) return notOpened(ListingStatus::Missing);
    actual = *variant;
    if (::fstatat(parent.fd.fd, actual.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return notOpened(errno == ENOENT ? ListingStatus::Missing : ListingStatus::Failed, {}, errno);
    }
  }
  if (S_ISLNK(status.st_mode)) return notOpened(ListingStatus::Linked, key);
  if (!S_ISDIR(status.st_mode)) return notOpened(ListingStatus::Missing);
  const int fd =
      ::openat(parent.fd.fd, actual.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return notOpened(ListingStatus::Linked, key);
    if (errno == ENOENT || errno == ENOTDIR) return notOpened(ListingStatus::Missing);
    return notOpened(ListingStatus::Failed, {}, errno);
  }
  return {holdFolder(fd, joinPath(parent.path, actual)), ListingStatus::Listed, {}, 0};
}

// A folder outside the source root, or the root itself: found by its path, its last name never
// through a link.
OpenedFolder openByPath(TransferState& state, const Text& key) {
  const ResolvedFolder where = resolveFolder(state, key);
  const int fd = ::open(where.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return {holdFolder(fd, where.path), ListingStatus::Listed, {}, 0};
  const int error = errno;
  struct stat status{};
  if ((error == ELOOP || error == ENOTDIR) && ::lstat(where.path.c_str(), &status) == 0 &&
      S_ISLNK(status.st_mode)) {
    return notOpened(ListingStatus::Linked, key);
  }
  if (error == ENOENT || error == ENOTDIR) return notOpened(ListingStatus::Missing);
  return notOpened(ListingStatus::Failed, {}, error);
}

// The job's destination folder as the OS path its files are found under, or nothing when the
// work has none. The folder itself is found by its path, through links: the settings or the
// program's place name it, and a link there is the choice of whoever set them.
std::optional<std::string> destinationRootPath(TransferState& state) {
  if (state.destinationRoot.empty()) return std::nullopt;
  return resolveFolder(state, state.destinationRoot).path;
}

bool isBelow(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) &&
         (folder.ends_with('/') || path[folder.size()] == '/');
}

// A link below the job's destination folder is followed only when it belongs to the run's user or
// to root. Anyone else who may write such a folder (a shared exchange folder) could otherwise
// steer a run of root or of another user into a folder of theirs; the kernel's
// protected_symlinks trusts the folder's owner too, and only in sticky folders that everyone may
// write.
bool isTrustedLink(const TransferState& state, const struct stat& link) {
  return link.st_uid == state.userId || link.st_uid == 0;
}

// Opens the folder `name` of the open folder `parent`, a link only when it is trusted: the
// descriptor, or -1 with errno set, ELOOP for a link that is not. The link is held while its
// owner is checked and its target read, so another link put in its place meanwhile is not
// followed; what its target names is followed as the link's owner chose.
int openFolderBelow(const TransferState& state, int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
  const int refused = errno;
  const FileDescriptor link(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status{};
  if (link.fd < 0 || ::fstat(link.fd, &status) != 0) return -1;
  if (!S_ISLNK(status.st_mode)) {
    errno = refused;
    return -1;
  }
  if (!isTrustedLink(state, status)) {
    errno = ELOOP;
    return -1;
  }
  std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
  const ssize_t length = ::readlinkat(link.fd, "", target.data(), target.size());
  if (length < 0) return -1;
  if (static_cast<std::size_t>(length) == target.size()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  target.resize(static_cast<std::size_t>(length));
  return ::openat(parent, target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool isFolder(const std::string& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void forgetFolders(TransferState& state) {
  forgetLastFolders(state);
  state.sourceFolders.clear();
  state.destinationFolders.clear();
  state.resolvedFolders.clear();
  state.indexes.clear();
  state.leftFolders.clear();
}

// The keys of the folder maps: the path as given, without separators at its end (its root
// kept), "." for none.
std::u16string_view folderKey(std::u16string_view folder) {
  if (folder.empty()) return u".";
  const std::size_t keep = std::max<std::size_t>(text::rootLength(folder), 1);
  while (folder.size() > keep && text::isSeparator(folder.back())) folder.remove_suffix(1);
  return folder;
}

}  // namespace

void forgetLastFolders(TransferState& state) {
  state.lastFolders = {};
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return text::joinWith<char>(folder, name, '/');
}

OpenedFolder openSourceFolder(TransferState& state, std::u16string_view folder) {
  LastFolders& last = state.lastFolders;
  if (last.sourceFolder && sameText(last.source, folder)) {
    return {last.sourceFolder, ListingStatus::Listed, {}, 0};
  }
  const std::u16string_view key = folderKey(folder);
  if (const auto it = state.sourceFolders.find(key); it != state.sourceFolders.end()) {
    last.source.assign(folder);
    last.sourceFolder = it->second;
    return {it->second, ListingStatus::Listed, {}, 0};
  }
  const Text given(key);
  if (state.sourceFolders.size() >= state.maxHeldFolders) {
    settleBatch(state, false);
    forgetLastFolders(state);
    state.sourceFolders.clear();
  }
  OpenedFolder opened;
  if (!state.sourceRoot.empty() && given != state.sourceRoot &&
      text::isAtOrBelow(given, state.sourceRoot)) {
    const text::PathParts parts = text::splitPath(given);
    const OpenedFolder parent = openSourceFolder(state, parts.folder);
    if (!parent.folder) return parent;
    opened = openBelow(state, given, *parent.folder, parts.name);
  } else {
    opened = openByPath(state, given);
  }
  if (opened.folder) state.sourceFolders.emplace(given, opened.folder);
  return opened;
}

bool isForeseenFolder(const TransferState& state, std::u16string_view folder) {
  return state.foreseenFolders.contains(folderKey(folder));
}

const Text* foreseenFolderNamed(const TransferState& state, std::u16string_view path) {
  if (state.foreseenFolderNames.empty()) return nullptr;
  const auto it = state.foreseenFolderNames.find(text::upperCase(folderKey(path)));
  return it == state.foreseenFolderNames.end() ? nullptr : &it->second;
}

const std::string* knownFolder(const TransferState& state, std::u16string_view folder) {
  const auto it = state.resolvedFolders.find(folderKey(folder));
  return it == state.resolvedFolders.end() ? nullptr : &it->second;
}

ResolvedFolder resolveFolder(TransferState& state, std::u16string_view folder) {
  const std::u16string_view key = folderKey(folder);
  if (const auto it = state.resolvedFolders.find(key); it != state.resolvedFolders.end()) {
    return {it->second, true};
  }
  const Text given(key);
  // The exact path is tried first: when it exists, every component exists under its own name.
  const std::string exact = text::toUtf8(given);
  struct stat status{};
  if (::stat(exact.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) return {exact, false};
    state.resolvedFolders.emplace(given, exact);
    return {exact, true};
  }
  const text::PathParts parts = text::splitPath(given);
  if (parts.folder == given) return {exact, false};  // "." or "/" itself is gone
  const ResolvedFolder parent = resolveFolder(state, parts.folder);
  const std::string asGiven = joinPath(parent.path, text::toUtf8(parts.name));
  if (!parent.exists) return {asGiven, false};
  // The entry of the exact name, where there is one, wins over its case variants: a folder may
  // hold both Sub and SUB, and Sub must find Sub.
  const std::optional<std::string> variant =
      ::lstat(asGiven.c_str(), &status) == 0
          ? std::optional<std::string>(text::toUtf8(parts.name))
          : findVariant(indexOf(state, parent.path, -1, false), parts.name);
  if (!variant) return {asGiven, false};
  const std::string path = joinPath(parent.path, *variant);
  if (!isFolder(path)) return {path, false};
  state.resolvedFolders.emplace(given, path);
  return {path, true};
}

HeldFolder openDestinationFolder(TransferState& state, std::string_view given, int& error) {
  if (const auto it = state.destinationFolders.find(given); it != state.destinationFolders.end()) {
    return it->second;
  }
  // The caller's text may live in state that the settling below lets go.
  const std::string path(given);
  if (state.destinationFolders.size() >= state.maxHeldFolders) {
    settleBatch(state, false);
    forgetLastFolders(state);
    state.destinationFolders.clear();
  }
  int fd = -1;
  const std::optional<std::string> root = destinationRootPath(state);
  if (root && isBelow(path, *root)) {
    const text::BasicPathParts<char> parts = text::splitWith<char>(path, '/');
    const HeldFolder parent = openDestinationFolder(state, parts.folder, error);
    if (!parent) return nullptr;
    fd = openFolderBelow(state, parent->fd.fd, parts.name);
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  HeldFolder folder = holdFolder(fd, path);
  state.destinationFolders.emplace(path, folder);
  return folder;
}

FolderIndex& indexOf(TransferState& state, const std::string& path, int folderFd,
                     bool removeTemporaryFiles) {
  removeTemporaryFiles = removeTemporaryFiles && state.mode == TransferMode::Apply;
  auto it = state.indexes.find(path);
  // A folder first listed only to match a path's case was not swept; the first copy that goes
  // into it has it listed again, swept: no copy of this work waits there yet.
  if (it != state.indexes.end() && (it->second.swept || !removeTemporaryFiles)) return it->second;
  if (it != state.indexes.end()) {
    forgetLastFolders(state);
    state.indexes.erase(it);
  }
  FolderIndex index;
  if (folderFd >= 0) {
    index = indexFolder(folderFd, removeTemporaryFiles);
  } else {
    const FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd >= 0) index = indexFolder(folder.fd, removeTemporaryFiles);
  }
  for (const auto& [name, error] : index.unremoved) {
    state.failures.push_back(failureOf(u"remove", text::fromUtf8(joinPath(path, name)), error));
  }
  index.unremoved.clear();
  forgetLastFolders(state);
  return state.indexes.emplace(path, std::move(index)).first->second;
}

void beforeSettling(TransferState& state) {
  if (state.output != nullptr) flushOutput(*state.output);
}

void afterSettling(TransferState& state) {
  // No copy of this work waits anywhere now, so a folder used again is listed and swept anew
  // without harm to any: the sweep finds only leftovers of earlier runs.
  if (!state.leftFolders.empty()) forgetLastFolders(state);
  for (const auto& [path, held] : state.leftFolders) state.indexes.erase(path);
  state.leftFolders.clear();
}

void noteNameAdded(TransferState& state, std::string_view folderPath, const std::string& name) {
  if (const auto it = state.indexes.find(folderPath); it != state.indexes.end()) {
    noteNameAdded(it->second, name);
  }
}

void noteNameRemoved(TransferState& state, std::string_view folderPath, const std::string& name) {
  LastFolders& last = state.lastFolders;
  if (!last.removedKnown || last.removedFrom != folderPath) {
    const auto it = state.indexes.find(folderPath);
    last.removedFrom.assign(folderPath);
    last.removedKnown = true;
    last.removedIndex = it == state.indexes.end() ? nullptr : &it->second;
  }
  // The other names of that form are not known any more: the folder is read again when needed.
  if (last.removedIndex != nullptr && !noteNameRemoved(*last.removedIndex, name)) {
    forgetLastFolders(state);
    if (const auto it = state.indexes.find(folderPath); it != state.indexes.end()) {
      state.indexes.erase(it);
    }
  }
}

}  // namespace posix

void TransferStateDeleter::operator()(TransferState* state) const noexcept {
  if (state == nullptr) return;
  posix::dropBatch(*state);
  delete state;
}

Transfers startTransfers(const Text& sourceRoot, const Text& destinationRoot,
                         OutputBuffer* output, TransferMode mode, MoveSequence* sequence) {
  Transfers transfers{std::unique_ptr<TransferState, TransferStateDeleter>(new TransferState)};
  TransferState& state = *transfers.state;
  state.output = output;
  state.mode = mode;
  if (sequence != nullptr) {
    state.sequence = sequence->state.get();
    if (output != nullptr) output->sequence = state.sequence;
  } else {
    state.ownSequence = posix::ownSequence();
    state.sequence = state.ownSequence.get();
  }
  if (!sourceRoot.empty()) state.sourceRoot = text::withoutTrailingSeparators(sourceRoot);
  if (!destinationRoot.empty()) {
    state.destinationRoot = text::withoutTrailingSeparators(destinationRoot);
  }
  // The copies get the source's permission bits; those the umask takes off at creation are put
  // back with a second call only when the umask takes any.
  state.umask = ::umask(0);
  ::umask(state.umask);
  // Source folders, destination folders and folders left are each held up to this many, and a
  // settled batch waiting for its flushes holds up to as many again (see settleBatch), besides
  // the descriptors of the folders above the one being opened, the copy, the listing, the
  // flushes, the lock and the standard streams, and the files a chunk of the batch opens for their
  // lease checks at once, with the kernel's ring (see chunkEnd): under a low descriptor limit
  // (ulimit -n 256) the full number would leave no descriptor to flush with, and no file would move.
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    constexpr rlim_t kReserved = 64 + posix::kPlaceChunk + 1;
    const rlim_t spare = limit.rlim_cur > kReserved ? (limit.rlim_cur - kReserved) / 4 : 0;
    state.maxHeldFolders =
        std::clamp(static_cast<std::size_t>(spare), std::size_t{8}, posix::kMaxHeldFolders);
  }
  return transfers;
}

std::vector<Failure> settleTransfers(Transfers& transfers) {
  TransferState& state = *transfers.state;
  posix::settleMove(state);
  // Changes made by others since are seen again by the next use.
  posix::forgetFolders(state);
  state.foreseenTargets.clear();
  std::stable_sort(state.foreseenLines.begin(), state.foreseenLines.end(),
                   [](const TransferState::ForeseenLine& a, const TransferState::ForeseenLine& b) {
                     return std::pair(a.step, a.transfer) < std::pair(b.step, b.transfer);
                   });
  for (TransferState::ForeseenLine& foreseen : std::exchange(state.foreseenLines, {})) {
    state.failures.push_back(std::move(foreseen.line));
  }
  return std::exchange(state.failures, {});
}

FolderListing listFolder(Transfers& transfers, const Text& folder) {
  FolderListing listing;
  const posix::OpenedFolder opened = posix::openSourceFolder(*transfers.state, folder);
  listing.status = opened.status;
  if (opened.status == ListingStatus::Linked) {
    const bool itself = opened.linkedFolder == text::withoutTrailingSeparators(folder);
    listing.linkedFolder = itself ? folder : opened.linkedFolder;
  }
  if (opened.status == ListingStatus::Failed) {
    listing.failure = posix::failureOf(u"list", folder, opened.error);
  }
  if (!opened.folder) return listing;

  const int fd = opened.folder->fd.fd;
  const int listingFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* const dir = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
  if (dir == nullptr) {
    const int error = errno;
    if (listingFd >= 0) ::close(listingFd);
    listing.status = ListingStatus::Failed;
    listing.failure = posix::failureOf(u"list", folder, error);
    return listing;
  }
  std::vector<FolderEntry> found;
  // The regular files, with their inode numbers, for the transfers from this folder: a file
  // whose kind the listing does not tell (DT_UNKNOWN) is not among them, and is looked at.
  auto& listedFiles = opened.folder->listedFiles;
  listedFiles.clear();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || posix::isTemporaryName(name)) continue;
    FolderEntry item{text::fromUtf8(name), entry->d_type == DT_DIR, entry->d_type == DT_LNK};
    if (entry->d_type == DT_REG) listedFiles.insert_or_assign(std::string(name), entry->d_ino);
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat status{};
      if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        item.isLink = S_ISLNK(status.st_mode);
        item.isFolder = S_ISDIR(status.st_mode);
      }
      // Like the directory attribute Windows shows on a link to a folder.
      if (item.isLink) {
        item.isFolder = ::fstatat(fd, entry->d_name, &status, 0) == 0 && S_ISDIR(status.st_mode);
      }
    }
    found.push_back(std::move(item));
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    listedFiles.clear();
    listing.status = ListingStatus::Failed;
    listing.failure = posix::failureOf(u"list", folder, error);
    return listing;
  }
  // text::comesBefore upper-cases the names as it compares them: no copy of a name is made.
  text::sortByName(found, [](const FolderEntry& entry) -> const Text& { return entry.name; });
  listing.entries = std::move(found);
  return listing;
}

void leaveFolders(Transfers& transfers, const Text& source, const Text& destination) {
  TransferState& state = *transfers.state;
  posix::forgetLastFolders(state);
  // A folder's index may still be needed by the batch (the names of copies waiting there, and
  // its sweep, which must not run again while a copy of this work waits there), so it goes only
  // once the batch is settled; the maps only hold handles the waiting copies share.
  if (!source.empty()) {
    if (const auto it = state.sourceFolders.find(posix::folderKey(source));
        it != state.sourceFolders.end()) {
      it->second->listedFiles = {};
      state.leftFolders.emplace_back(it->second->path, std::move(it->second));
      state.sourceFolders.erase(it);
    }
  }
  if (!destination.empty()) {
    if (const auto it = state.resolvedFolders.find(posix::folderKey(destination));
        it != state.resolvedFolders.end()) {
      std::string path = std::move(it->second);
      state.resolvedFolders.erase(it);
      posix::HeldFolder held;
      if (const auto open = state.destinationFolders.find(path);
          open != state.destinationFolders.end()) {
        held = std::move(open->second);
        state.destinationFolders.erase(open);
      }
      state.leftFolders.emplace_back(std::move(path), std::move(held));
    }
  }
  // The folders left stay open until then, within the limit of folders held.
  if (state.leftFolders.size() >= state.maxHeldFolders) posix::settleBatch(state, false);
}

bool folderExists(Transfers& transfers, const Text& folder) {
  TransferState& state = *transfers.state;
  const posix::ResolvedFolder where = posix::resolveFolder(state, folder);
  if (!where.exists) return false;
  int error = 0;
  return posix::openDestinationFolder(state, where.path, error) != nullptr;
}

namespace {

// The failure for an entry that stands where the folder `folder` is wanted: a folder or a file of
// that name means the folder cannot be created; anything else (a folder that cannot be opened, a
// link that leads nowhere or to itself) is reported by what opening it says.
Failure blockedFolder(const Text& folder, const std::string& path) {
  const posix::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int error = fd.fd < 0 ? errno : 0;
  struct stat status{};
  if (error == 0 ||
      (error == ENOTDIR && ::lstat(path.c_str(), &status) == 0 && !S_ISLNK(status.st_mode))) {
    return posix::failureOf(u"create", folder, EEXIST);
  }
  return posix::failureOf(u"open", folder, error);
}

// Creates the folder `name` in the open folder `parent`: 0, or the error; ELOOP when a link that
// is not trusted has that name.
int createBelow(const TransferState& state, int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0777) == 0) return 0;
  const int error = errno;
  struct stat status{};
  if (error == EEXIST && ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode) && !posix::isTrustedLink(state, status)) {
    return ELOOP;
  }
  return error;
}

// Foresee: why `folder` (at `path`) could not be created, as far as that can be known without
// trying: an entry already there, or a parent this user may not add entries to. A folder in one
// counted as made can be made.
std::optional<Failure> foreseeFolder(TransferState& state, const Text& folder,
                                     const std::string& path,
                                     const std::optional<std::string>& root) {
  if (posix::isForeseenFolder(state, text::splitPath(Text(posix::folderKey(folder))).folder)) {
    return std::nullopt;
  }
  struct stat status{};
  if (::lstat(path.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode) && !posix::isTrustedLink(state, status)) {
      return Failure{u"enter", folder, FailureKind::LinkedFolder, {}};
    }
    return blockedFolder(folder, path);
  }
  const std::string parent = text::splitWith<char>(path, '/').folder;
  int error = 0;
  posix::HeldFolder held;
  if (root && posix::isBelow(path, *root)) {
    held = posix::openDestinationFolder(state, parent, error);
  } else {
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error = errno;
    if (fd >= 0) held = posix::holdFolder(fd, parent);
  }
  if (held) error = posix::folderFacts(state, *held).writeError;
  if (error != 0) return posix::failureOf(u"create", folder, error);
  return std::nullopt;
}

// Foresee: false when the file `target` and the folder `folder` lie in two folders on disk
// whose names differ only in case: the run finds each by its exact name first, so neither is in
// the other's way. A folder not on disk yet is found by any spelling once made.
bool sameFolderOnDisk(TransferState& state, const Text& target, const Text& folder) {
  const posix::ResolvedFolder ofTarget =
      posix::resolveFolder(state, text::splitPath(target).folder);
  const posix::ResolvedFolder ofFolder =
      posix::resolveFolder(state, text::splitPath(folder).folder);
  return !ofTarget.exists || !ofFolder.exists || ofTarget.path == ofFolder.path;
}

}  // namespace

std::optional<Failure> createFolder(Transfers& transfers, const Text& folder) {
  TransferState& state = *transfers.state;
  const posix::ResolvedFolder where = posix::resolveFolder(state, folder);
  const text::BasicPathParts<char> parts = text::splitWith<char>(where.path, '/');
  const std::string& parent = parts.folder;
  const std::optional<std::string> root = posix::destinationRootPath(state);
  int error = 0;
  dev_t device = 0;
  if (root && posix::isBelow(where.path, *root) && where.path.size() >= PATH_MAX) {
    // Relative to its parent a folder could be made at any depth; beyond the longest path the
    // system takes, no other program could reach it, and a destination inside its own update
    // would grow without end.
    error = ENAMETOOLONG;
  } else if (state.mode == TransferMode::Foresee) {
    if (auto refused = foreseeFolder(state, folder, where.path, root)) return refused;
    Text made(posix::folderKey(folder));
    state.foreseenFolders.emplace(made);
    Text name = text::upperCase(made);
    // A file foreseen going to this name waits in the run's batch while the folder is made (under
    // the file's name, which the batch holds for it): its rename at the settling finds the folder
    // there.
    if (const auto file = state.foreseenTargets.find(name);
        file != state.foreseenTargets.end() &&
        sameFolderOnDisk(state, file->second.destination, made)) {
      // Kept in the update, the file is not removed: no refusal of its removal comes either.
      using Step = TransferState::SettlingStep;
      std::erase_if(state.foreseenLines, [&](const TransferState::ForeseenLine& line) {
        return line.transfer == file->second.transfer &&
               (line.step == Step::Removal || line.step == Step::DecidedRemoval);
      });
      state.foreseenLines.push_back(
          {file->second.placed, file->second.transfer,
           Failure{u"copy", file->second.destination, FailureKind::IsAFolder, {}}});
      state.foreseenTargets.erase(file);
    }
    state.foreseenFolderNames.emplace(std::move(name), std::move(made));
    return std::nullopt;
  } else if (root && posix::isBelow(where.path, *root)) {
    // Made relative to its parent, reached as every destination folder is, so a link planted on
    // the way leads nowhere it should not.
    const posix::HeldFolder held = posix::openDestinationFolder(state, parent, error);
    if (held) error = createBelow(state, held->fd.fd, parts.name);
    if (held) device = held->device;
    if (error == ELOOP) return Failure{u"enter", folder, FailureKind::LinkedFolder, {}};
  } else if (where.exists) {
    error = EEXIST;
  } else if (::mkdir(where.path.c_str(), 0777) != 0) {
    error = errno;
  } else if (struct stat above{}; ::stat(parent.c_str(), &above) == 0) {
    device = above.st_dev;
  }
  if (error == EEXIST) return blockedFolder(folder, where.path);
  if (error != 0) return posix::failureOf(u"create", folder, error);

  posix::noteNameAdded(state, parent, parts.name);
  posix::forgetLastFolders(state);
  state.resolvedFolders.insert_or_assign(Text(posix::folderKey(folder)), where.path);
  // The new folder's own entry must be durable before files moved into it lose their source.
  posix::noteUnflushed(state, parent, device);
  return std::nullopt;
}

Text pathAsFound(const Text& path) {
  if (path.empty() || path.find(u'\0') != Text::npos) return path;
  const std::string given = text::toUtf8(path);
  // A path that exists as written needs no lookup, which would list each folder on its way.
  struct stat info{};
  if (::lstat(given.c_str(), &info) == 0) return path;
  std::string found = posix::resolvePath(given);
  if (given.ends_with('/') && !found.ends_with('/')) found.push_back('/');
  return text::fromUtf8(found);
}

std::optional<Failure> checkUpdateFolder(const Text& folder) {
  const Text bare = text::withoutTrailingSeparators(folder);
  if (bare.empty() || bare.find(u'\0') != Text::npos) return std::nullopt;
  const std::string path = posix::resolvePath(text::toUtf8(bare));
  struct stat info{};
  // Anything that keeps the entry from being looked at is met, and reported, by the moves.
  if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
  return Failure{u"enter", text::fromUtf8(path),
                 S_ISLNK(info.st_mode) ? FailureKind::LinkedFolder : FailureKind::NotAFolder, {}};
}

}  // namespace platform
