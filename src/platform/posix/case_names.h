// case_names.h - finding an entry of a POSIX folder by a name given without regard to case, as
// Windows finds it: the exact name first, else the first name in listing order (text::comesBefore)
// among those that differ from it only in case. Used for files and folders (through a FolderIndex
// kept by the transfer work) and for the registry and settings file (findEntry, resolvePath).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/text.h"

namespace platform::posix {

// The names of one folder by their upper-cased form (UTF-8 bytes): for each form, the first name
// in listing order, and whether others of that form exist.
struct NameVariant {
  std::string name;
  bool others = false;
};
struct FolderIndex {
  std::unordered_map<std::string, NameVariant> byUpper;
  bool swept = false;     // made with removeTemporaryFiles
  bool complete = false;  // the whole folder was listed: a form it lacks names no entry
  // The sweep's temporary files that the folder refused to give back, and why (errno).
  std::vector<std::pair<std::string, int>> unremoved;
};

// The index of the open folder `folderFd` (the descriptor stays open and unmoved). With
// `removeTemporaryFiles`, the program's own temporary files that an interrupted run left there
// are removed instead of indexed: ask for that only for a folder a copy of this work is about to
// go into, under the run lock, before any copy of this work waits there. An unreadable folder gives an empty index.
FolderIndex indexFolder(int folderFd, bool removeTemporaryFiles);

// The name of the entry matching `name` without regard to case that the index holds, the first
// in listing order among several; nothing when there is none.
std::optional<std::string> findVariant(const FolderIndex& index, std::u16string_view name);
// The same, for a caller that holds the name's UTF-8 form (`bytes`, text::toUtf8 of `name`) too:
// the name as the index holds it (valid while the index is unchanged), or null.
const std::string* findVariant(const FolderIndex& index, std::u16string_view name,
                               std::string_view bytes);

// Keep an index up to date with the program's own changes. noteNameRemoved returns false when
// the index no longer knows the folder's other names of that form and must be read again.
void noteNameAdded(FolderIndex& index, const std::string& name);
bool noteNameRemoved(FolderIndex& index, const std::string& name);

// The name under which `name` is found in the folder `folder` (UTF-8 bytes, as the OS spells
// them), by the rule above. Returns nothing when there is no such entry or `folder` cannot be
// listed; a name holding a NUL or a slash names no single entry.
std::optional<std::string> findEntry(const std::string& folder, const std::string& name);

// `path` with each component that does not exist under its own name replaced by the entry that
// findEntry() finds for it. Components without any match are kept as given, so opening the
// result fails just as opening `path` would.
std::string resolvePath(std::string_view path);

// True for the name of one of the program's own temporary files: ".apply-update-", 32 lower-case
// hexadecimal digits, ".tmp" (platform/temporary_names.h); a user's ".apply-update-notes.tmp" is
// not one.
bool isTemporaryName(std::string_view name);

// A new temporary file name, from 16 bytes of the kernel's random source: unguessable, and as
// good as never the name of a leftover.
std::string newTemporaryName();

}  // namespace platform::posix
