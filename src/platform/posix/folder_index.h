// folder_index.h - finding files and folders without regard to case on a file system that
// distinguishes case, from one listing per folder kept for the rest of the run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace platform::posix {

// `name` upper-cased one UTF-16 code unit at a time by upcase(), as Windows compares names.
text::Text upperCase(std::u16string_view name);

// True when `a` comes before `b` in the order NTFS keeps a folder: upper-cased names compared
// code unit by code unit, ties broken by the exact names.
bool comesBefore(const text::Text& a, const text::Text& b);

// True for the name of one of the program's own temporary files.
bool isTemporaryName(std::string_view name);

// A temporary file name of the program's own, different on each call within a run.
std::string newTemporaryName();

struct ResolvedFolder {
  std::string path;  // the OS path: existing components under their actual names, the rest as given
  bool exists;       // true when `path` names an existing folder
};

// Finds the folder `folder` (trailing separators allowed) as Windows would: each component that
// does not exist under its exact name takes the name of an existing entry that differs only in
// case; when several do, the first in listing order. Components from the first missing one on
// are kept as given, so the result is also the path a new folder gets. Remembered until
// forgetFolders().
ResolvedFolder resolveFolder(const text::Text& folder);

// The actual name of the entry of the existing folder `folderPath` (an OS path from
// resolveFolder) that matches `name` without regard to case, the first in listing order among
// several; nothing when there is none. Lists the folder on first use and removes temporary files
// an interrupted run left there.
std::optional<std::string> findNameVariant(const std::string& folderPath, std::u16string_view name);

// Lists `folderPath` now, unless it was already, so later lookups in it cost no listing.
void indexFolder(const std::string& folderPath);

// Keep a listed folder's index up to date with the program's own changes.
void noteNameAdded(const std::string& folderPath, const std::string& name);
void noteNameRemoved(const std::string& folderPath, const std::string& name);
void noteFolderCreated(const text::Text& folder, const std::string& path);

// Forgets every resolved folder and index, so changes made by others are seen again.
void forgetFolders();

}  // namespace platform::posix
