// transfer.cpp - one file's transfer on POSIX: look at the source, find the target, apply the
// checks, and put it in the batch as a move by rename or as a copy.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/posix/ring.h"
#include "platform/posix/transfer_state.h"
#include "text/names.h"
#include "text/utf8.h"

namespace platform {

namespace posix {

namespace {

// A path the caller gave, split before its name. For a path that ends in a name (every file the
// walk gives) both parts are views of the caller's text, with no copy: the folder part up to and
// with its last separator ("a/b/", empty for a name alone), and the name; else the parts of
// text::splitPath, held here (not to be moved: the views may point into them).
struct GivenParts {
  std::u16string_view folder;
  std::u16string_view name;
  bool whole = true;  // folder + name is the path given
  text::PathParts owned;
  explicit GivenParts(const Text& path) {
    const std::u16string_view view(path);
    const std::size_t slash = view.rfind(u'/');
    if (slash == std::u16string_view::npos ? !view.empty() : slash + 1 < view.size()) {
      const std::size_t at = slash == std::u16string_view::npos ? 0 : slash + 1;
      folder = view.substr(0, at);
      name = view.substr(at);
      return;
    }
    owned = text::splitPath(path);
    folder = owned.folder;
    name = owned.name;
    whole = false;
  }
  GivenParts(const GivenParts&) = delete;
  GivenParts& operator=(const GivenParts&) = delete;
};

// True when the UTF-8 form of `name` gives back `name` itself: it holds no surrogate code unit
// (a lone one is written as the byte it stands for, which may join its neighbours).
bool readsBack(std::u16string_view name) {
  for (const char16_t c : name) {
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return true;
}

// What the source's folder listing said of it: a regular file, with this inode number.
struct ListedAs {
  bool known = false;
  ino_t inode = 0;
};

struct OpenSource {
  HeldFolder folder;
  std::string name;  // as the folder holds it
  struct stat status{};
  std::uint64_t mountId = 0;  // 0 when the kernel does not tell
  bool pinned = false;        // immutable or append-only: only a copy can take it
  // The path as given is givenFolder (a view of the caller's text) and `name` read back as
  // text: a pending transfer then keeps no copy of it.
  bool spelled = false;
  std::u16string_view givenFolder;
  // Only listed, not looked at: `status` holds its device (its folder's), its inode (the
  // listing's) and its type (a regular file), nothing else.
  bool deferred = false;
  bool listed = false;  // its folder's listing found it a regular file
};

// The mount a statx result names, where the kernel gave it. The C library's struct may predate
// the field, which the kernel places right after the device numbers.
std::uint64_t mountIdOf(const struct statx& status) {
  std::uint64_t id = 0;
  if ((status.stx_mask & STATX_MNT_ID) == 0) return 0;
  static_assert(sizeof(struct statx) >= offsetof(struct statx, stx_dev_minor) + 4 + sizeof id);
  std::memcpy(&id, reinterpret_cast<const char*>(&status) + offsetof(struct statx, stx_dev_minor) + 4,
              sizeof id);
  return id;
}

// File systems whose listing gives each regular file's own inode number: local ones that
// stack on no other. A stacking one (overlayfs) may list the inode of a layer below, a network or
// FUSE one whatever its server says.
bool listsOwnInodes(std::string_view type) {
  for (const std::string_view known : {"ext4", "ext3", "ext2", "xfs", "btrfs", "tmpfs", "f2fs"}) {
    if (type == known) return true;
  }
  return false;
}

// What the mount table says of the mount `mountId` (MountRules): `grpid` or `bsdgroups` among the
// super block's options, as ext4 and XFS show them, and its file system's type; nothing when the
// mount is not found.
std::optional<MountRules> mountRulesOf(std::uint64_t mountId) {
  if (mountId == 0) return std::nullopt;
  const auto table = readRegularFile("/proc/self/mountinfo", std::size_t{64} << 20);
  if (!table) return std::nullopt;
  const std::string id = std::to_string(mountId) + " ";
  std::size_t start = 0;
  while (start < table->size()) {
    std::size_t end = table->find('\n', start);
    if (end == std::string::npos) end = table->size();
    const std::string_view line(table->data() + start, end - start);
    start = end + 1;
    if (!line.starts_with(id)) continue;
    // "<id> <parent> ... - <type> <source> <super block options>"; spaces in names are escaped.
    const std::size_t fields = line.find(" - ");
    if (fields == std::string_view::npos) return std::nullopt;
    std::string_view options = line.substr(fields + 3);
    MountRules rules;
    rules.listedInodes = listsOwnInodes(options.substr(0, options.find(' ')));
    for (int skip = 0; skip < 2; ++skip) {
      const std::size_t space = options.find(' ');
      if (space == std::string_view::npos) return std::nullopt;
      options.remove_prefix(space + 1);
    }
    options = options.substr(0, options.find(' '));
    for (std::size_t from = 0; from <= options.size();) {
      std::size_t comma = options.find(',', from);
      if (comma == std::string_view::npos) comma = options.size();
      const std::string_view option = options.substr(from, comma - from);
      if (option == "grpid" || option == "bsdgroups") rules.folderGroup = true;
      from = comma + 1;
    }
    return rules;
  }
  return std::nullopt;
}

struct Target {
  HeldFolder folder;
  std::string name;  // as the folder holds it, or as given for a new file
  bool exists = false;
  struct stat status{};
  bool spelled = false;  // as OpenSource's
  std::u16string_view givenFolder;
  // The index of the folder's names, kept by the state: nothing between the look at the target and
  // its transfer's entry in the batch changes the state's indexes.
  FolderIndex* index = nullptr;
  // A candidate waiting in the batch goes to this name, with bits not known until its settling.
  bool awaitsLook = false;
};

// Looks at `name` in the open folder `folderFd` without following a link: 0 or the error.
int lookAt(int folderFd, const char* name, OpenSource& source) {
  struct statx found{};
  if (::statx(folderFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID,
              &found) != 0) {
    return errno;
  }
  source.status = statusOf(found);
  source.mountId = mountIdOf(found);
  source.pinned = (found.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
  return 0;
}

// Looks at the source `from` (its name as given, `name`) where `result` found its folder: a
// regular file only, never through a link. Nothing or the failure.
std::optional<Failure> lookAtSource(TransferState& state, const Text& source,
                                    std::u16string_view name, OpenSource& result) {
  const int folderFd = result.folder->fd.fd;
  int error = lookAt(folderFd, result.name.c_str(), result);
  if (error == ENOENT) {
    const auto variant =
        findVariant(indexOf(state, result.folder->path, folderFd, false), name, result.name);
    if (variant) {
      result.name = *variant;
      result.spelled = false;
      error = lookAt(folderFd, result.name.c_str(), result);
    }
  }
  if (error != 0) return failureOf(u"copy", source, error);
  const mode_t type = result.status.st_mode & S_IFMT;
  if (type == S_IFLNK) return Failure{u"copy", source, FailureKind::Link, {}};
  if (type == S_IFDIR) return failureOf(u"copy", source, EISDIR);
  if (type != S_IFREG) return Failure{u"copy", source, FailureKind::NotRegular, {}};
  return std::nullopt;
}

// The source: a regular file only, found in its folder held open, never through a link. It is
// looked at, not opened: a move needs no descriptor, and a copy opens it later (openForCopy).
// With `mayDefer`, a regular file its folder's listing just found is not looked at yet (`deferred`):
// whether it may wait for its settling's look is decided with its target (transferFile).
// The listing's entry is taken out as the file is found; `listedAs` keeps it for the transfer,
// which may wait for a settling and find the source again (transferFile).
std::variant<OpenSource, Failure> findSource(TransferState& state, const Text& source,
                                             bool mayDefer, ListedAs& listedAs) {
  const GivenParts from(source);
  const OpenedFolder opened = openSourceFolder(state, from.folder);
  if (opened.status == ListingStatus::Linked) {
    return Failure{u"copy", source, FailureKind::Link, {}};
  }
  if (!opened.folder) {
    return failureOf(u"copy", source,
                     opened.status == ListingStatus::Failed ? opened.error : ENOENT);
  }
  OpenSource result{opened.folder, text::toUtf8(from.name), {}, 0, false, false, {}, false, false};
  result.spelled = from.whole && readsBack(from.name);
  if (from.whole) result.givenFolder = from.folder;
  auto& listed = opened.folder->listedFiles;
  if (const auto it = listed.find(result.name); it != listed.end()) {
    listedAs = {true, it->second};
    listed.erase(it);
  }
  result.listed = listedAs.known;
  if (listedAs.known && mayDefer) {
    result.deferred = true;
    result.status.st_dev = opened.folder->device;
    result.status.st_ino = listedAs.inode;
    result.status.st_mode = S_IFREG;
    return result;
  }
  if (auto failure = lookAtSource(state, source, from.name, result)) return std::move(*failure);
  return result;
}

// The look a deferred source did not get, now that it is needed after all: the same look, and
// failures, as findSource's.
std::optional<Failure> lookNow(TransferState& state, const Text& source, OpenSource& from) {
  if (!from.deferred) return std::nullopt;
  from.deferred = false;
  from.status = {};
  return lookAtSource(state, source, GivenParts(source).name, from);
}

// The source opened for its copy. O_NONBLOCK keeps a FIFO put in its place from blocking the
// open; O_NOFOLLOW keeps a link from being followed. Another file put in its place since it was
// looked at is found by the check after the copy.
std::variant<FileDescriptor, Failure> openForCopy(const OpenSource& from, const Text& source) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  FileDescriptor in(::openat(from.folder->fd.fd, from.name.c_str(), flags));
  if (in.fd >= 0) return in;
  if (errno == ELOOP) return Failure{u"copy", source, FailureKind::Link, {}};
  // Another process's write lease refuses an open that must not wait: it is writing the file.
  return failureOf(u"copy", source, errno == EWOULDBLOCK ? EBUSY : errno);
}

// The destination: the entry of that name, exact first, else one differing only in case. A copy
// still waiting in the batch counts as there, with the permission bits it will have.
std::variant<Target, Failure> findTarget(TransferState& state, const Text& destination) {
  const GivenParts to(destination);
  Target target{nullptr, text::toUtf8(to.name), false, {}, to.whole && readsBack(to.name), {},
                nullptr, false};
  LastFolders& last = state.lastFolders;
  if (last.destinationFolder && sameText(last.destination, to.folder)) {
    target.folder = last.destinationFolder;
    target.index = last.destinationIndex;
  } else {
    // The folder's OS path, without a copy once it is known (nothing below changes that map).
    ResolvedFolder resolved;
    const std::string* known = knownFolder(state, to.folder);
    if (known == nullptr) {
      resolved = resolveFolder(state, to.folder);
      known = &resolved.path;
    }
    const std::string& where = *known;
    int error = 0;
    target.folder = openDestinationFolder(state, where, error);
    if (!target.folder && error == ELOOP) {
      // A folder on the way was swapped for a link that is not trusted since the walk came by.
      return Failure{u"enter", text::splitPath(destination).folder, FailureKind::LinkedFolder, {}};
    }
    if (!target.folder) return failureOf(u"copy", destination, error);
    target.index = &indexOf(state, where, target.folder->fd.fd, true);
    last.destination.assign(to.folder);
    last.destinationFolder = target.folder;
    last.destinationIndex = target.index;
  }
  // A complete index, kept up to date with the work's own changes, that holds no name of this
  // form spares the look at the target: nothing is there but what others add after the listing,
  // which a look now could not rule out for the rename later either.
  FolderIndex& index = *target.index;
  int error = 0;
  const bool absent = index.complete && !findVariant(index, to.name, target.name);
  const auto look = [&](const std::string& name) {
    const auto waiting = state.batch.targets.find(entryOf(*target.folder, name));
    if (waiting != state.batch.targets.end()) {
      target.status = {};
      target.awaitsLook = waiting->second == kBitsUnknown;
      target.status.st_mode = S_IFREG | (target.awaitsLook ? 0 : waiting->second);
      return 0;
    }
    if (absent) return ENOENT;
    const int found =
        ::fstatat(target.folder->fd.fd, name.c_str(), &target.status, AT_SYMLINK_NOFOLLOW);
    return found == 0 ? 0 : errno;
  };
  error = look(target.name);
  // No variant to look for where the index rules out every name of this form.
  if (error == ENOENT && !absent) {
    const auto variant = findVariant(index, to.name, target.name);
    if (variant && look(*variant) == 0) {
      target.name = *variant;
      target.spelled = false;
      error = 0;
    }
  }
  if (error != 0 && error != ENOENT) return failureOf(u"copy", destination, error);
  target.exists = error == 0;
  if (to.whole) target.givenFolder = to.folder;
  return target;
}

CopyTarget factsOf(const OpenSource& source, const Target& target) {
  const struct stat& status = target.status;
  const bool isLink = S_ISLNK(status.st_mode);
  return {
      .sameFile = status.st_dev == source.status.st_dev && status.st_ino == source.status.st_ino,
      .isFolder = S_ISDIR(status.st_mode),
      .isLink = isLink,
      .readOnly = !isLink && isReadOnlyMode(status.st_mode),
      .hidden = false};
}

// True when the batch will replace or remove the source, or the batch that waits for its flushes
// will remove it: they are settled first, so the source is read as they leave it.
bool batchChangesSource(const TransferState& state, const OpenSource& source) {
  const EntryRef entry = entryOf(*source.folder, source.name);
  return state.batch.targets.contains(entry) || state.batch.sources.contains(entry) ||
         waitingRemoves(state, entry);
}

// True when the batch, or the batch that waits, will remove a file of the target's name: that
// must be gone before the name takes a new file.
bool batchRemovesTarget(const TransferState& state, const Target& target) {
  if (!target.exists) return false;
  const EntryRef entry = entryOf(*target.folder, target.name);
  return state.batch.sources.contains(entry) || waitingRemoves(state, entry);
}

// The kernel's listxattrat (Linux 6.13): a name's attributes relative to a folder descriptor. The
// C library may predate it; these architectures all number the calls added since alike.
#if defined(SYS_listxattrat)
constexpr long kListXattrAt = SYS_listxattrat;
#elif (defined(__x86_64__) && !defined(__ILP32__)) || defined(__aarch64__) || defined(__i386__) || \
    defined(__arm__) || defined(__riscv)
constexpr long kListXattrAt = 465;
#else
constexpr long kListXattrAt = -1;
#endif

// True when `name` in the open folder `folderFd` carries extended attributes (an access ACL
// among them), which a copy would not carry, or when that cannot be told.
bool hasExtendedAttributes(TransferState& state, int folderFd, const std::string& name) {
  // Through the folder held open, so neither a long path nor a folder swapped meanwhile counts;
  // listxattrat spares the walk through /proc that the path of older kernels takes.
  ssize_t size = -1;
  if (kListXattrAt >= 0 && state.listXattrAt) {
    size = ::syscall(kListXattrAt, folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW,
                     static_cast<char*>(nullptr), std::size_t{0});
    if (size < 0 && (errno == ENOSYS || errno == EPERM)) state.listXattrAt = false;
  }
  if (kListXattrAt < 0 || !state.listXattrAt) {
    const std::string path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
    size = ::llistxattr(path.c_str(), nullptr, 0);
  }
  if (size == 0) return false;
  return size > 0 || (errno != ENOTSUP && errno != EOPNOTSUPP);
}

// The facts mayRename weighs for `from` and the folder of `target`: the file's own as looked at,
// or none for a file only listed.
RenameFacts renameFactsOf(TransferState& state, const OpenSource& from, const Target& target) {
  RenameFacts facts;
  facts.sourceDevice = from.folder->device;
  facts.source = folderFacts(state, *from.folder);
  facts.targetDevice = target.folder->device;
  facts.target = folderFacts(state, *target.folder);
  facts.user = state.userId;
  if (!from.deferred) {
    const struct stat& status = from.status;
    facts.file = FileFacts{status.st_dev, from.mountId, status.st_nlink, status.st_mode,
                           status.st_uid, status.st_gid, from.pinned, false};
  }
  return facts;
}

// mayRename for a file looked at: its extended attributes are asked for last, and only when
// nothing else rules the rename out (a call a file).
// The look must also show the file's data written a whole step of its change time before the
// clock now, as settlingVerdict asks of a candidate's: the flush before the rename then holds it,
// and any later write stamps the file with a change time that the settling's check tells from
// this look's. A file changed more recently waits for the clock that long (two seconds at most).
bool canRename(TransferState& state, const OpenSource& from, const Target& target) {
  RenameFacts facts = renameFactsOf(state, from, target);
  if (!mayRename(facts)) return false;
  const timespec changed = from.status.st_ctim;
  const timespec safe = later(changed, timestampStep(changed));
  const auto clock = [&] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (state.clockSetBy) state.clockSetBy(now);
    return now;
  };
  if (!notLater(safe, clock())) waitPast(safe);
  if (!notLater(safe, clock())) return false;
  facts.file->extendedAttributes = hasExtendedAttributes(state, from.folder->fd.fd, from.name);
  return mayRename(facts);
}

// mayRename for a source only listed: its folders can rule a rename out before it is looked at.
bool foldersAllowRename(TransferState& state, const OpenSource& from, const Target& target) {
  RenameFacts facts = renameFactsOf(state, from, target);
  facts.file.reset();
  return mayRename(facts);
}

// Foresee: the folder that stands for `folder` (as given), which the dry run counted as made, in
// the rules of a rename: the nearest folder that exists (a new folder is on its device and mount,
// and takes its default ACL and project). Nothing when none can be opened.
std::optional<Target> standInFor(TransferState& state, std::u16string_view folder) {
  Text at(folder);
  while (isForeseenFolder(state, at)) {
    Text up = text::splitPath(text::withoutTrailingSeparators(at)).folder;
    if (up.size() >= at.size()) return std::nullopt;
    at = std::move(up);
  }
  const ResolvedFolder where = resolveFolder(state, at);
  if (!where.exists) return std::nullopt;
  int error = 0;
  Target standIn{};
  standIn.folder = openDestinationFolder(state, where.path, error);
  if (!standIn.folder) return std::nullopt;
  return standIn;
}

// The destination folder refuses the transfer, rename or copy alike, before anything is written
// there: it is append-only or immutable (a copy's temporary file could never be removed, nor an
// existing file replaced), or this user may not add entries to it. So both ways are refused at
// once, with the same line.
std::optional<Failure> refuseFolder(TransferState& state, const Text& destination,
                                    const Target& target) {
  const FolderFacts& facts = folderFacts(state, *target.folder);
  if (facts.pinned) return Failure{u"copy", destination, FailureKind::PinnedFolder, {}};
  if (facts.writeError != 0) return failureOf(u"copy", destination, facts.writeError);
  return std::nullopt;
}

// The place of `folder` among the batch's folders, held there for the transfer.
FolderHandle* holdForBatch(Batch& batch, const HeldFolder& folder) {
  // The transfers of a folder come one after another, each with its source and target folder.
  const std::size_t held = batch.folders.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(held, 2); ++back) {
    if (batch.folders[held - back] == folder) return folder.get();
  }
  batch.folders.push_back(folder);
  return folder.get();
}

// The place of `folder` (the part of a path given before its name) among the batch's, where the
// last transfer of that side (`last`) put its own: the transfers of a folder come one after another.
std::uint32_t givenFolderOf(Batch& batch, std::u16string_view folder, std::uint32_t& last) {
  if (last < batch.givenFolders.size() && sameText(batch.givenFolders[last], folder)) return last;
  last = static_cast<std::uint32_t>(batch.givenFolders.size());
  batch.givenFolders.emplace_back(folder);
  return last;
}

// A pending transfer of `from` to `target` (a move until a temporary name is given), with what it
// needs to name the paths given in a failure line.
PendingCopy pendingOf(TransferState& state, const Text& source, const Text& destination,
                      const OpenSource& from, const Target& target) {
  Batch& batch = state.batch;
  PendingCopy transfer;
  transfer.targetFolder = holdForBatch(batch, target.folder);
  transfer.sourceFolder = holdForBatch(batch, from.folder);
  transfer.targetName = target.name;
  transfer.sourceName = from.name;
  transfer.source = lookedAtOf(from.status);
  transfer.targetExisted = target.exists;
  if (from.spelled) {
    transfer.givenSourceFolder = givenFolderOf(batch, from.givenFolder, batch.lastGivenSource);
  } else {
    transfer.given = std::make_unique<GivenPaths>();
    transfer.given->source = source;
  }
  if (target.spelled) {
    transfer.givenTargetFolder = givenFolderOf(batch, target.givenFolder, batch.lastGivenTarget);
  } else {
    if (!transfer.given) transfer.given = std::make_unique<GivenPaths>();
    transfer.given->destination = destination;
  }
  return transfer;
}

// Notes in the batch the name that a transfer will give `target`, with the permission bits the
// file will have there.
void noteTarget(Batch& batch, const Target& target, mode_t bits) {
  const auto [it, added] = batch.targets.emplace(keyOf(entryOf(*target.folder, target.name)), bits);
  if (!added) it->second = bits;
}

// Puts a transfer in the batch; settles the batch when it is full.
void addToBatch(TransferState& state, PendingCopy&& transfer, std::uintmax_t bytes) {
  Batch& batch = state.batch;
  batch.copies.push_back(std::move(transfer));
  batch.bytes += bytes;
  if (batch.copies.size() >= kMaxPendingFiles || batch.bytes >= kMaxPendingBytes) {
    settleBatch(state, true);
  }
}

std::optional<Failure> enqueueMove(TransferState& state, const Text& source, const Text& destination,
                                   const OpenSource& from, const Target& target) {
  // The file's data must reach the disk before its new name does: the witness sees to it.
  if (const int error = watchFileSystem(state, *target.folder)) {
    return failureOf(u"copy", destination, error);
  }
  noteNameAdded(*target.index, target.name);
  noteTarget(state.batch, target, from.status.st_mode & 0777);
  state.batch.sources.insert(keyOf(entryOf(*from.folder, from.name)));
  PendingCopy move = pendingOf(state, source, destination, from, target);
  move.removeSource = true;
  addToBatch(state, std::move(move), 0);
  return std::nullopt;
}

// A source only listed, put in the batch as a move to be decided at its settling (a candidate):
// its target is found and checked as a move's, and its name noted with bits not yet known.
std::optional<Failure> enqueueCandidate(TransferState& state, const Text& source,
                                        const Text& destination, const OpenSource& from,
                                        const Target& target) {
  if (const int error = watchFileSystem(state, *target.folder)) {
    return failureOf(u"copy", destination, error);
  }
  noteNameAdded(*target.index, target.name);
  noteTarget(state.batch, target, kBitsUnknown);
  state.batch.sources.insert(keyOf(entryOf(*from.folder, from.name)));
  PendingCopy move = pendingOf(state, source, destination, from, target);
  move.removeSource = true;
  move.candidate = true;
  addToBatch(state, std::move(move), 0);
  return std::nullopt;
}

// The source opened for its copy, unless a writer holds it: a file still being written (a
// download not finished) would be installed short.
std::variant<FileDescriptor, Failure> openUnheld(const OpenSource& from, const Text& source) {
  auto opened = openForCopy(from, source);
  if (const auto* in = std::get_if<FileDescriptor>(&opened)) {
    if (const int error = writerCheck(in->fd)) return failureOf(u"copy", source, error);
  }
  return opened;
}

// Windows refuses to delete a read-only file; the same rule decides it here.
bool keepsSource(const OpenSource& from, AfterCopy after) {
  return after == AfterCopy::RemoveSource && isReadOnlyMode(from.status.st_mode);
}

Failure readOnlySource(const Text& source) {
  return Failure{u"remove", source, FailureKind::ReadOnly, {}};
}

// Foresee: why the removal of the source after its copy would be refused, as far as its folder
// and the file tell; 0 when it would not be. The folder gives up no entry (append-only,
// immutable) or the user may not change it; the file is append-only or immutable; or the folder
// is sticky and neither it nor the file is the user's (root may remove any).
int removalRefused(TransferState& state, const OpenSource& from) {
  const FolderFacts& folder = folderFacts(state, *from.folder);
  if (folder.pinned || from.pinned) return EPERM;
  if (folder.writeError != 0) return folder.writeError;
  struct stat status{};
  if (state.userId != 0 && from.status.st_uid != state.userId &&
      ::fstat(from.folder->fd.fd, &status) == 0 && (status.st_mode & S_ISVTX) != 0 &&
      status.st_uid != state.userId) {
    return EPERM;
  }
  return 0;
}

// Foresee: what the transfer of `from` would report once its target was found to take it
// (`target` null for a file going into a folder counted as made): a move by rename, or a copy
// of a source it can open, held by no writer, and removed unless read-only.
std::optional<Failure> foreseeTransfer(TransferState& state, const Text& source,
                                       const OpenSource& from, const Target* target,
                                       AfterCopy after) {
  if (after == AfterCopy::RemoveSource && target != nullptr && canRename(state, from, *target)) {
    if (const int error = checkNotHeld(from.folder->fd.fd, from.name)) {
      return failureOf(u"copy", source, error);
    }
    return std::nullopt;
  }
  auto opened = openUnheld(from, source);
  if (auto* failure = std::get_if<Failure>(&opened)) return std::move(*failure);
  if (keepsSource(from, after)) return readOnlySource(source);
  return std::nullopt;
}

// Foresee: how the run takes a moved file: decided at its settling (a candidate: listed, and its
// folders allow a rename), and renamed (or else copied).
struct ForeseenWay {
  bool decided = false;
  bool renamed = false;
};

ForeseenWay foreseenWayOf(TransferState& state, const OpenSource& from, const Target* target) {
  if (target == nullptr) return {};
  return {from.listed && foldersAllowRename(state, from, *target), canRename(state, from, *target)};
}

// Foresee: the transfer of a moved file foreseen (`failure` its line, if any), as the run settles
// it: its line where the run prints it (TransferState::SettlingStep), a removal its source's folder
// or flags refuse after its copy, and, when it goes into place, its target, until the run would
// settle, for a folder counted as made there later (createFolder). `refusedInPlace`: the line of
// a target that refuses to be replaced (targetRefusal), met where the file would go into place.
void noteForeseenMove(TransferState& state, const Text& source, const Text& destination,
                      const OpenSource& from, std::optional<Failure> failure, ForeseenWay way,
                      std::optional<Failure> refusedInPlace) {
  using Step = TransferState::SettlingStep;
  const std::size_t transfer = ++state.foreseenTransfers;
  const bool placed = !failure || failure->kind == FailureKind::ReadOnly;
  if (failure) {
    const Step step = way.decided || way.renamed ? Step::Settling : Step::TakenCopy;
    state.foreseenLines.push_back({step, transfer, std::move(*failure)});
  } else if (refusedInPlace) {
    // The file stays in the update: no removal follows.
  } else if (const int error = removalRefused(state, from)) {
    state.foreseenLines.push_back({way.decided ? Step::DecidedRemoval : Step::Removal, transfer,
                                   failureOf(u"remove", source, error)});
  }
  if (!placed) return;
  if (refusedInPlace) {
    const Step step = way.decided && !way.renamed ? Step::DecidedCopy : Step::Settling;
    state.foreseenLines.push_back({step, transfer, std::move(*refusedInPlace)});
    return;
  }
  // The run settles at least this often; a folder made after that finds the file in its way
  // instead, which no dry run foresees.
  if (state.foreseenTargets.size() >= kMaxPendingFiles) state.foreseenTargets.clear();
  state.foreseenTargets.insert_or_assign(
      text::upperCase(destination),
      TransferState::ForeseenTarget{
          destination, transfer,
          way.decided && !way.renamed ? Step::DecidedCopy : Step::Settling});
}

// Foresee: why the existing target file would refuse the rename that replaces it: immutable or
// append-only (EPERM, as the rename meets it); nothing otherwise.
std::optional<Failure> targetRefusal(const Text& destination, const Target& target) {
  if (!target.exists || !S_ISREG(target.status.st_mode)) return std::nullopt;
  struct statx found{};
  if (::statx(target.folder->fd.fd, target.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE,
              &found) != 0 ||
      (found.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) == 0) {
    return std::nullopt;
  }
  return failureOf(u"copy", destination, EPERM);
}

std::optional<Failure> enqueueCopy(TransferState& state, const Text& source,
                                   const Text& destination, const OpenSource& from,
                                   const Target& target, AfterCopy after) {
  auto opened = openUnheld(from, source);
  if (auto* failure = std::get_if<Failure>(&opened)) return std::move(*failure);
  const FileDescriptor in = std::move(std::get<FileDescriptor>(opened));
  if (const int error = watchFileSystem(state, *target.folder)) {
    return failureOf(u"copy", destination, error);
  }
  folderFacts(state, *target.folder);  // the copy's bits depend on the folder's default ACL
  TemporaryCopy temp;
  if (const int error = createCopy(state, in.fd, from.status, *from.folder, *target.folder, temp)) {
    return failureOf(u"copy", destination, error);
  }
  // A source that changed while it was read (a download still being written), or another file
  // put in its place since it was looked at, gave a copy of no version of it: the copy goes, the
  // source stays for the next run.
  struct stat copied{};
  if (::fstat(in.fd, &copied) != 0 || !sameFileUnchanged(from.status, copied)) {
    if (auto left = temp.discard()) state.failures.push_back(std::move(*left));
    return Failure{u"copy", source, FailureKind::Changed, {}};
  }
  noteNameAdded(*target.index, target.name);
  noteTarget(state.batch, target, from.status.st_mode & 0777);

  PendingCopy copy = pendingOf(state, source, destination, from, target);
  copy.temp = std::move(temp);
  std::optional<Failure> failure;
  if (after == AfterCopy::RemoveSource) {
    if (keepsSource(from, after)) {
      failure = readOnlySource(source);
    } else {
      copy.removeSource = true;
      state.batch.sources.insert(keyOf(entryOf(*from.folder, from.name)));
    }
  }
  addToBatch(state, std::move(copy), static_cast<std::uintmax_t>(from.status.st_size));
  return failure;
}

}  // namespace

const FolderFacts& folderFacts(TransferState& state, FolderHandle& folder) {
  FolderFacts& facts = folder.facts;
  if (facts.known) return facts;
  facts.known = true;
  struct statx status{};
  if (::statx(folder.fd.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &status) != 0) {
    return facts;  // no mount id: nothing is renamed here
  }
  // An append-only folder takes new entries but gives none up: a rename out of it is refused
  // where a copy would still be put in place, and a copy's temporary file could never be removed.
  facts.pinned = (status.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
  facts.writeError = ::faccessat(folder.fd.fd, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
  facts.writable = facts.writeError == 0 && !facts.pinned;
  facts.owner = status.stx_uid;
  facts.mode = status.stx_mode;
  const std::uint64_t mountId = mountIdOf(status);
  auto rules = state.mountRules.find(mountId);
  if (rules == state.mountRules.end()) {
    const std::optional<MountRules> found = mountRulesOf(mountId);
    if (!found) return facts;  // the mount's rules are unknown: nothing is renamed here
    rules = state.mountRules.emplace(mountId, *found).first;
  }
  facts.mountId = mountId;
  facts.listedInodes = rules->second.listedInodes;
  facts.newFileGroup = rules->second.folderGroup || (status.stx_mode & S_ISGID) != 0
                           ? status.stx_gid
                           : state.groupId;
  // A file system without ACLs has no default ACL; any other answer but "none" counts as one.
  const ssize_t acl = ::fgetxattr(folder.fd.fd, "system.posix_acl_default", nullptr, 0);
  facts.defaultAcl = acl > 0 || (acl < 0 && errno != ENODATA && errno != ENOTSUP &&
                                 errno != EOPNOTSUPP);
  // Where new files join the folder's project, ext4 and XFS refuse to rename in a file of
  // another project (EXDEV), and a copy would join it; an answer but "no such flags" counts.
  struct fsxattr attributes{};
  if (::ioctl(folder.fd.fd, FS_IOC_FSGETXATTR, &attributes) == 0) {
    facts.projectInherit = (attributes.fsx_xflags & FS_XFLAG_PROJINHERIT) != 0;
  } else {
    facts.projectInherit = errno != ENOTTY && errno != ENOTSUP && errno != EOPNOTSUPP &&
                           errno != EINVAL && errno != ENOSYS;
  }
  return facts;
}

CandidateVerdict judgeCandidate(TransferState& state, const PendingCopy& transfer,
                                const struct statx& now, const timespec& flushedAt,
                                const timespec& lookedBy) {
  RenameFacts facts;
  facts.sourceDevice = transfer.sourceFolder->device;
  facts.source = transfer.sourceFolder->facts;
  facts.targetDevice = transfer.targetFolder->device;
  facts.target = transfer.targetFolder->facts;
  facts.user = state.userId;
  facts.file = FileFacts{makedev(now.stx_dev_major, now.stx_dev_minor),
                         mountIdOf(now),
                         now.stx_nlink,
                         now.stx_mode,
                         now.stx_uid,
                         now.stx_gid,
                         (now.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0,
                         false};
  SettlingLook look;
  look.regular = (now.stx_mode & S_IFMT) == S_IFREG;
  look.onListedDevice = facts.file->device == facts.sourceDevice;
  look.listedInode = now.stx_ino == transfer.source.inode;
  look.changed = {now.stx_ctime.tv_sec, now.stx_ctime.tv_nsec};
  look.renamable = look.regular && look.onListedDevice && look.listedInode && mayRename(facts);
  if (look.renamable) {
    facts.file->extendedAttributes =
        hasExtendedAttributes(state, transfer.sourceFolder->fd.fd, transfer.sourceName);
    look.renamable = mayRename(facts);
  }
  look.retried = transfer.retried;
  look.unchangedSinceThen = sameFileUnchanged(statusOf(transfer.source), statusOf(now));
  return settlingVerdict(look, flushedAt, lookedBy, timestampStep(look.changed));
}

std::optional<Failure> copyCandidate(TransferState& state, Batch& into, PendingCopy& transfer,
                                     const struct stat& looked, bool& dropped) {
  dropped = true;
  const Text source = givenSource(into.givenFolders, transfer);
  // The steps of enqueueCopy: the source opened unless a writer holds it, the copy written into a
  // temporary file beside its target and checked against the look, the read-only rule.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const FileDescriptor in(::openat(transfer.sourceFolder->fd.fd, transfer.sourceName.c_str(), flags));
  if (in.fd < 0) {
    if (errno == ELOOP) return Failure{u"copy", source, FailureKind::Link, {}};
    return failureOf(u"copy", source, errno == EWOULDBLOCK ? EBUSY : errno);
  }
  if (const int error = writerCheck(in.fd)) return failureOf(u"copy", source, error);
  if (const int error = watchFileSystem(into, *transfer.targetFolder)) {
    return failureOf(u"copy", givenDestination(into.givenFolders, transfer), error);
  }
  TemporaryCopy temp;
  if (const int error = createCopy(state, in.fd, looked, *transfer.sourceFolder,
                                   *transfer.targetFolder, temp)) {
    return failureOf(u"copy", givenDestination(into.givenFolders, transfer), error);
  }
  struct stat copied{};
  if (::fstat(in.fd, &copied) != 0 || !sameFileUnchanged(looked, copied)) {
    if (auto left = temp.discard()) state.failures.push_back(std::move(*left));
    return Failure{u"copy", source, FailureKind::Changed, {}};
  }
  dropped = false;
  transfer.candidate = false;
  transfer.temp = std::move(temp);
  transfer.source = lookedAtOf(looked);
  const EntryRef target = entryOf(*transfer.targetFolder, transfer.targetName);
  into.targets.insert_or_assign(keyOf(target), looked.st_mode & 0777);
  into.bytes += static_cast<std::uintmax_t>(looked.st_size);
  std::optional<Failure> failure;
  if (isReadOnlyMode(looked.st_mode)) {
    transfer.removeSource = false;
    failure = readOnlySource(source);
  } else {
    into.sources.insert(keyOf(entryOf(*transfer.sourceFolder, transfer.sourceName)));
  }
  into.copies.push_back(std::move(transfer));
  return failure;
}

}  // namespace posix

namespace {

// The line of a moved file's copy (a source that cannot be opened or is held, changed while
// read, read-only and so kept) comes among the settling's lines, after those of the job's files,
// wherever the copy is made: a file that may be renamed is looked at, and found to need a copy,
// only at its settling, and the run prints such a line at the same point with the update on any
// file system.
std::optional<Failure> settlesLine(TransferState& state, std::optional<Failure> failure,
                                   AfterCopy after) {
  if (!failure || after != AfterCopy::RemoveSource) return failure;
  state.failures.push_back(std::move(*failure));
  return std::nullopt;
}

}  // namespace

std::optional<Failure> transferFile(Transfers& transfers, const Text& source,
                                    const Text& destination, AfterCopy after) {
  TransferState& state = *transfers.state;
  const bool foresee = state.mode == TransferMode::Foresee;
  // A file the walk just listed waits for its settling's look where it may be renamed; a dry run
  // and a copy that keeps its source look at once, as ever.
  const bool mayDefer = !foresee && after == AfterCopy::RemoveSource;
  // What the listing said of the source, kept while the transfer waits for a settling that leaves
  // the source alone (its target is still to be decided or removed): found again, the file is
  // still the candidate it was, decided at a settling with its line among the settling's, as the
  // dry run (which waits for nothing) foresees it.
  posix::ListedAs listedAs;
  for (;;) {
    auto found = posix::findSource(state, source, mayDefer, listedAs);
    if (auto* failure = std::get_if<Failure>(&found)) return std::move(*failure);
    posix::OpenSource& from = std::get<posix::OpenSource>(found);
    if (posix::batchChangesSource(state, from)) {
      // The work itself replaces or removes the source: the listing no longer tells what is there.
      listedAs = {};
      posix::settleBatch(state, false);
      continue;
    }
    // Foresee: a file that the run moves has the lines of its copy or rename among the
    // settling's, after the lines of the job's files: so has the dry run's.
    // (`rules`: the folder whose rules of a rename hold for the target's, or null.)
    const auto foreseen = [&](const posix::Target* target, const posix::Target* rules) {
      std::optional<Failure> failure = posix::foreseeTransfer(state, source, from, target, after);
      std::optional<Failure> refusal =
          target != nullptr ? posix::targetRefusal(destination, *target) : std::nullopt;
      if (after != AfterCopy::RemoveSource) return failure ? failure : refusal;
      posix::noteForeseenMove(state, source, destination, from, std::move(failure),
                              posix::foreseenWayOf(state, from, rules), std::move(refusal));
      return std::optional<Failure>();
    };
    // Foresee: a target that is a folder counted as made is refused as the run refuses the
    // folder it made there, named as that folder.
    const Text* targetForeseenFolder =
        foresee ? posix::foreseenFolderNamed(state, destination) : nullptr;
    if (foresee) {
      const posix::GivenParts to(destination);
      if (posix::isForeseenFolder(state, to.folder)) {
        if (targetForeseenFolder) {
          return Failure{u"copy", *targetForeseenFolder, FailureKind::IsAFolder, {}};
        }
        const std::optional<posix::Target> standIn = posix::standInFor(state, to.folder);
        return foreseen(nullptr, standIn ? &*standIn : nullptr);
      }
    }
    auto looked = posix::findTarget(state, destination);
    if (auto* failure = std::get_if<Failure>(&looked)) {
      // The source's own failure comes first, as when it was looked at before its target.
      if (auto missing = posix::lookNow(state, source, from)) return missing;
      return std::move(*failure);
    }
    const posix::Target& target = std::get<posix::Target>(looked);
    if (target.awaitsLook) {
      // Whether the name will hold a read-only file is known once the candidate is settled.
      posix::settleBatch(state, false);
      continue;
    }
    if (from.deferred && !posix::foldersAllowRename(state, from, target)) {
      if (auto failure = posix::lookNow(state, source, from)) return failure;
    }
    if (!target.exists && targetForeseenFolder) {
      return Failure{u"copy", *targetForeseenFolder, FailureKind::IsAFolder, {}};
    }
    if (target.exists) {
      auto refused = refuseCopy(source, destination, posix::factsOf(from, target));
      if (refused && from.deferred) {
        if (auto failure = posix::lookNow(state, source, from)) return failure;
        refused = refuseCopy(source, destination, posix::factsOf(from, target));
      }
      if (refused) return refused;
    }
    if (auto refused = posix::refuseFolder(state, destination, target)) {
      if (auto failure = posix::lookNow(state, source, from)) return failure;
      return refused;
    }
    if (posix::batchRemovesTarget(state, target)) {
      posix::settleBatch(state, false);
      continue;
    }
    if (from.deferred) return posix::enqueueCandidate(state, source, destination, from, target);
    if (foresee) return foreseen(&target, &target);
    if (after == AfterCopy::RemoveSource && posix::canRename(state, from, target)) {
      return posix::enqueueMove(state, source, destination, from, target);
    }
    return settlesLine(state, posix::enqueueCopy(state, source, destination, from, target, after),
                       after);
  }
}

}  // namespace platform
