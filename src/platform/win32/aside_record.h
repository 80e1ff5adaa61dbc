// aside_record.h - the record of the programs and libraries a run set aside while they were in
// use, so that a later run finds and removes them in whatever sub-folder they lie.
#pragma once

#include <string_view>

#include "text/text.h"

namespace platform::win32 {

// The record's name, in the program's own folder. Not one of the program's temporary names, so
// no sweep takes it for a leftover.
inline constexpr std::u16string_view kAsideRecordName = u"~apply-update-aside.txt";

// Adds the aside file `aside` (a full path) to the record `record`, one path a line, in UTF-16.
// A record that cannot be written loses only the entry: the folder's own sweep still finds the
// file when an update next moves a file into its folder.
void recordAside(const text::Text& record, const text::Text& aside);

// Removes every file the record `record` names whose name is one of the program's temporary names
// (`isTemporary`), and keeps in the record only those still there (still in use). The record goes
// when it names nothing more. Paths of another form are dropped from it unremoved: the record lies
// in a folder others may write, and names no file the program did not make.
void sweepRecordedAsides(const text::Text& record, bool (*isTemporary)(const text::Text& name));

}  // namespace platform::win32
