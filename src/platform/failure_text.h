// failure_text.h - the wording of failure lines, shared by the OS layers so that a failure reads
// the same on every OS. Only the reasons that come from the OS itself differ.
#pragma once

#include <string_view>

#include "platform/text.h"

namespace platform::failure_text {

// Reasons for failures that the program's own rules decide.
inline constexpr std::u16string_view kReadOnly = u"the file is read-only";
inline constexpr std::u16string_view kHidden = u"the file is hidden";
inline constexpr std::u16string_view kLinkLeft = u"the file is a link; it is left where it is";
inline constexpr std::u16string_view kNotRegular = u"not a regular file";
inline constexpr std::u16string_view kSameFile = u"the source and the destination are the same file";

// One failure line: "operation(path): reason".
inline text::Text line(std::u16string_view operation, const text::Text& path,
                       std::u16string_view reason) {
  return text::Text(operation) + u"(" + path + u"): " + text::Text(reason);
}

}  // namespace platform::failure_text
