// utf8.h - lossless conversion between the OS's UTF-8 byte strings and the program's UTF-16 text.
#pragma once

#include <string>
#include <string_view>

#include "text/text.h"

namespace text {

// Decodes UTF-8. Each byte that is not part of a valid, shortest-form sequence (including encoded
// surrogates) becomes the lone low surrogate U+DC80 + (byte - 0x80), so any byte string survives
// toUtf8(fromUtf8(bytes)) unchanged: a file name that is not valid UTF-8 keeps its own bytes.
Text fromUtf8(std::string_view bytes);

// The same, appended to `out`: a caller converting many names keeps one buffer for them.
void appendFromUtf8(Text& out, std::string_view bytes);

// How toUtf8 writes a lone surrogate U+DC80..U+DCFF.
enum class LoneSurrogates {
  AsEscapedBytes,  // the byte it stands for (fromUtf8's escape), so OS names keep their bytes
  AsGeneralised,   // its three-byte generalised UTF-8 form (a Windows name may hold one)
};

// Encodes UTF-16 as UTF-8. Any other lone surrogate is written in its three-byte generalised form.
std::string toUtf8(std::u16string_view text,
                   LoneSurrogates lone = LoneSurrogates::AsEscapedBytes);

// The same, appended to `out`: a caller writing many lines keeps one buffer for them.
void appendUtf8(std::string& out, std::u16string_view text,
                LoneSurrogates lone = LoneSurrogates::AsEscapedBytes);

// True when the bytes of a text file are UTF-16 without a byte-order mark: they start with no
// mark (UTF-8's, UTF-16's in either order) and hold a NUL byte, which no line of a text in a
// single-byte code page or in UTF-8 holds, while every ASCII character in UTF-16 brings one.
bool isUtf16WithoutMark(std::string_view bytes);

}  // namespace text
