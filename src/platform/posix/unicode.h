// unicode.h - lossless conversion between the OS's UTF-8 byte strings and the program's UTF-16 text.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.h"

namespace platform::posix {

// Decodes UTF-8. Each byte that is not part of a valid, shortest-form sequence (including encoded
// surrogates) becomes the lone low surrogate U+DC80 + (byte - 0x80), so any byte string survives
// toUtf8(fromUtf8(bytes)) unchanged: a file name that is not valid UTF-8 keeps its own bytes.
text::Text fromUtf8(std::string_view bytes);

// Encodes UTF-16 as UTF-8. A lone surrogate U+DC80..U+DCFF becomes the byte it stands for; any
// other lone surrogate is written as its three-byte generalised UTF-8 form.
std::string toUtf8(std::u16string_view text);

}  // namespace platform::posix
