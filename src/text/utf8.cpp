// utf8.cpp - lossless UTF-8 <-> UTF-16 conversion for names, values and console text.
#include "text/utf8.h"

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

void appendUtf8(std::string& out, char32_t c) {
  const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

}  // namespace

Text fromUtf8(std::string_view bytes) {
  Text out(bytes.size(), u'\0');
  char16_t* const units = out.data();
  std::size_t ascii = 0;
  for (; ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80; ++ascii) {
    units[ascii] = static_cast<char16_t>(bytes[ascii]);
  }
  if (ascii == bytes.size()) return out;
  out.resize(ascii);
  std::size_t at = ascii;
  while (at < bytes.size()) {
    char32_t c = 0;
    const std::size_t length = validSequenceLength(bytes, at, c);
    if (length == 0) {
      out.push_back(static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(bytes[at])));
      ++at;
      continue;
    }
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
    at += length;
  }
  return out;
}

std::string toUtf8(std::u16string_view text, LoneSurrogates lone) {
  // Paths and lines are mostly ASCII: that part is copied unit for byte, without the checks.
  std::string out(text.size(), '\0');
  char* const bytes = out.data();
  std::size_t ascii = 0;
  for (; ascii < text.size() && text[ascii] < 0x80; ++ascii) {
    bytes[ascii] = static_cast<char>(text[ascii]);
  }
  if (ascii == text.size()) return out;
  out.resize(ascii);
  for (std::size_t i = ascii; i < text.size(); ++i) {
    const char16_t unit = text[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (low && lone == LoneSurrogates::AsEscapedBytes && unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF) {
      out.push_back(static_cast<char>(unit - kEscapeBase));
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace text
