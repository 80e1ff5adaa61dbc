// utf8.cpp - lossless UTF-8 <-> UTF-16 conversion for names, values and console text.
#include "text/utf8.h"

#include <type_traits>

namespace text {

namespace {

constexpr char16_t kEscapeBase = 0xDC00;  // byte b (0x80..0xFF) escapes to U+DC00 + b

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid sequence starting at `at`, or 0 when the byte there must be escaped.
std::size_t validSequenceLength(std::string_view bytes, std::size_t at, char32_t& decoded) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byteAt(at);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    decoded = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, decoded = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, decoded = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, decoded = lead & 0x07u;
  } else {
    return 0;
  }
  if (bytes.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(byteAt(at + i))) return 0;
    decoded = (decoded << 6) | (byteAt(at + i) & 0x3Fu);
  }
  const bool surrogate = decoded >= 0xD800 && decoded <= 0xDFFF;
  if (decoded < minimum || decoded > 0x10FFFF || surrogate) return 0;
  return length;
}

// Writes `c` as UTF-8 at `out`; returns the number of bytes (at most four, and at most three
// for a code point of the Basic Multilingual Plane).
std::size_t putUtf8(char* out, char32_t c) {
  const auto put = [&](std::size_t at, char32_t bits) { out[at] = static_cast<char>(bits); };
  if (c < 0x80) {
    put(0, c);
    return 1;
  }
  if (c < 0x800) {
    put(0, 0xC0 | (c >> 6));
    put(1, 0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    put(0, 0xE0 | (c >> 12));
    put(1, 0x80 | ((c >> 6) & 0x3F));
    put(2, 0x80 | (c & 0x3F));
    return 3;
  }
  put(0, 0xF0 | (c >> 18));
  put(1, 0x80 | ((c >> 12) & 0x3F));
  put(2, 0x80 | ((c >> 6) & 0x3F));
  put(3, 0x80 | (c & 0x3F));
  return 4;
}

// Writes the character at the start of `text` (not ASCII) at `to` as UTF-8, adding the bytes
// written to `written`; returns the units it took (two for a surrogate pair). A lone surrogate
// is written as `lone` says; any other unit takes at most three bytes.
std::size_t putUnits(char* to, std::u16string_view text, LoneSurrogates lone, std::size_t& written) {
  const char16_t unit = text[0];
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (high && text.size() > 1 && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
    written += putUtf8(to, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[1]} - 0xDC00));
    return 2;
  }
  if (low && lone == LoneSurrogates::AsEscapedBytes && unit >= kEscapeBase + 0x80 &&
      unit <= kEscapeBase + 0xFF) {
    *to = static_cast<char>(unit - kEscapeBase);
    ++written;
  } else {
    written += putUtf8(to, unit);
  }
  return 1;
}

// True when every unit or byte of `text` is ASCII. No early exit: the compiler makes the loop a
// few vector instructions for a whole block of units.
template <typename Unit>
bool allAscii(std::basic_string_view<Unit> text) {
  unsigned any = 0;
  for (const Unit unit : text) any |= static_cast<std::make_unsigned_t<Unit>>(unit);
  return any < 0x80;
}

// Decodes `bytes` into `units`, which has room for one unit a byte (a sequence of n bytes gives
// at most n units: four bytes, two units). Returns the number of units written.
std::size_t decodeInto(char16_t* units, std::string_view bytes) {
  // Names and lines are mostly ASCII: runs of it are widened a unit at a time, unchecked.
  std::size_t written = 0;
  std::size_t at = 0;
  const std::size_t size = bytes.size();
  while (at < size) {
    while (at < size && static_cast<unsigned char>(bytes[at]) < 0x80) {
      units[written++] = static_cast<unsigned char>(bytes[at++]);
    }
    if (at == size) break;
    char32_t c = 0;
    const std::size_t length = validSequenceLength(bytes, at, c);
    if (length == 0) {
      units[written++] = static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(bytes[at]));
      ++at;
    } else if (c < 0x10000) {
      units[written++] = static_cast<char16_t>(c);
      at += length;
    } else {
      c -= 0x10000;
      units[written++] = static_cast<char16_t>(0xD800 + (c >> 10));
      units[written++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
      at += length;
    }
  }
  return written;
}

}  // namespace

Text fromUtf8(std::string_view bytes) {
  // Most names are ASCII only: then the text is made from the bytes as they are, in one go.
  if (allAscii(bytes)) return Text(bytes.begin(), bytes.end());
  Text out(bytes.size(), u'\0');
  out.resize(decodeInto(out.data(), bytes));
  return out;
}

void appendFromUtf8(Text& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + bytes.size());
  out.resize(start + decodeInto(out.data() + start, bytes));
}

std::string toUtf8(std::u16string_view text, LoneSurrogates lone) {
  if (allAscii(text)) return std::string(text.begin(), text.end());
  std::string out;
  appendUtf8(out, text, lone);
  return out;
}

void appendUtf8(std::string& out, std::u16string_view text, LoneSurrogates lone) {
  // Room is made for the text as ASCII, and once more for three bytes a unit when a unit that
  // is not comes; what was not written is cut off at the end. The text's place and size are
  // held apart: a byte written could otherwise be any object, the view included, and the
  // compiler would read them again for every unit.
  const char16_t* const units = text.data();
  const std::size_t size = text.size();
  std::size_t written = out.size();
  out.resize(written + size);
  for (std::size_t i = 0; i < size;) {
    char* const bytes = out.data();
    while (i < size && units[i] < 0x80) bytes[written++] = static_cast<char>(units[i++]);
    if (i == size) break;
    if (out.size() - written < 3 * (size - i)) out.resize(written + 3 * (size - i));
    i += putUnits(out.data() + written, text.substr(i), lone, written);
  }
  out.resize(written);
}

bool isUtf16WithoutMark(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
      bytes.starts_with("\xFE\xFF")) {
    return false;
  }
  return bytes.find('\0') != std::string_view::npos;
}

}  // namespace text
