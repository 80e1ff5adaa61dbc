// names.h - file and key names compared as Windows compares them: without regard to case, and in
// the order NTFS keeps a folder. One rule for every part of the program and both OSes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace text {

// The upper-case form of one UTF-16 code unit as Windows compares file names (the system's
// upper-case table, as RtlUpcaseUnicodeChar and CompareStringOrdinal with bIgnoreCase apply it): a
// one-to-one mapping within the Basic Multilingual Plane, carried here as constant data so that
// both builds use the very same one. Units without an upper-case form of their own are returned
// unchanged: surrogates (so characters beyond the BMP never match another), and also the dotless
// i, the long s, the final sigma, the micro sign and the title-case digraphs, which Windows does
// not map onto I, S, SIGMA, MU or a capital digraph. Everything below is built on it.
char16_t upcase(char16_t unit);

// `name` upper-cased one UTF-16 code unit at a time by upcase().
Text upperCase(std::u16string_view name);

// The same, appended to `out`, for a caller that keeps one buffer for many names.
void appendUpperCase(Text& out, std::u16string_view name);

// True when `a` and `b` are equal after upcase() of every code unit.
bool equalIgnoringCase(std::u16string_view a, std::u16string_view b);

// True when `a` comes before `b` in the order NTFS keeps a folder: upper-cased names compared
// code unit by code unit, ties (names that differ only in case) broken by the exact names.
// Every listing is sorted by this function (the names fuzzer checks it is a strict weak order).
// The upper-cased forms are made as the names are compared, unit by unit: no name is copied.
bool comesBefore(std::u16string_view a, std::u16string_view b);

// True when `name` holds a CR or an LF: its one output line would be read as two (a name of a
// Linux file system may hold both; NTFS keeps them out of Win32 names).
bool breaksLine(std::u16string_view name);

// `text` with each control character (U+0001 to U+001F, CR and LF among them) written as "?", as
// `ls` shows such characters, so that it stays on one line and no terminal acts on it.
Text onOneLine(std::u16string_view text);

// The first eight units of a name upper-cased, packed so that the order of the numbers is that
// of the units, a unit past the name's end counting as 0: where two keys differ they order
// their names as comesBefore does (no name holds a NUL), and only names whose keys are equal
// need comparing whole.
struct NameKey {
  std::uint64_t first;   // units 0 to 3
  std::uint64_t second;  // units 4 to 7
};
NameKey nameKeyOf(std::u16string_view name);

// Sorts `items` by comesBefore of their names, `nameOf(item)`. The sort moves pointers with the
// names' keys, compares most names by their keys alone, and moves each item once, into its place.
template <typename Item, typename NameOf>
void sortByName(std::vector<Item>& items, NameOf nameOf) {
  struct Keyed {
    NameKey key;
    Item* item;
  };
  std::vector<Keyed> order;
  order.reserve(items.size());
  for (Item& item : items) order.push_back({nameKeyOf(nameOf(item)), &item});
  std::sort(order.begin(), order.end(), [&nameOf](const Keyed& a, const Keyed& b) {
    if (a.key.first != b.key.first) return a.key.first < b.key.first;
    if (a.key.second != b.key.second) return a.key.second < b.key.second;
    return comesBefore(nameOf(*a.item), nameOf(*b.item));
  });
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  for (const Keyed& keyed : order) sorted.push_back(std::move(*keyed.item));
  items = std::move(sorted);
}

}  // namespace text
