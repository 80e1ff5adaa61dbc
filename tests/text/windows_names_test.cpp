// windows_names_test.cpp - the names Win32 path handling rewrites, in both path styles.
#include "text/windows_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using text::PathStyle;
using text::RewrittenName;

// `name` quoted, for the trace, with every unit beyond ASCII as "?".
std::string quoted(std::u16string_view name) {
  std::string out(1, '"');
  for (const char16_t unit : name) out += unit < 0x80 ? static_cast<char>(unit) : '?';
  out.push_back('"');
  return out;
}

TEST(WindowsNames, NamesThatWin32RewritesAreToldApart) {
  const struct {
    std::u16string_view name;
    RewrittenName windows;
    std::u16string_view opened;
  } cases[] = {
      {u"qorvel.ini", RewrittenName::Kept, u"qorvel.ini"},
      {u"qorvel.ini.", RewrittenName::TrailingSpaceOrDot, u"qorvel.ini"},
      {u"qorvel.ini ", RewrittenName::TrailingSpaceOrDot, u"qorvel.ini"},
      {u"qorvel.ini. .", RewrittenName::TrailingSpaceOrDot, u"qorvel.ini"},
      {u"Spell.", RewrittenName::TrailingSpaceOrDot, u"Spell"},
      {u" leading space", RewrittenName::Kept, u" leading space"},
      {u".hidden", RewrittenName::Kept, u".hidden"},
      {u"a..b", RewrittenName::Kept, u"a..b"},
      // The DOS devices, in any case, alone, with spaces, with one extension or more.
      {u"CON", RewrittenName::DeviceName, u"CON"},
      {u"con", RewrittenName::DeviceName, u"con"},
      {u"PRN", RewrittenName::DeviceName, u"PRN"},
      {u"aux.txt", RewrittenName::DeviceName, u"aux.txt"},
      {u"NUL", RewrittenName::DeviceName, u"NUL"},
      {u"nul .tar.gz", RewrittenName::DeviceName, u"nul .tar.gz"},
      {u"COM1", RewrittenName::DeviceName, u"COM1"},
      {u"com9.log", RewrittenName::DeviceName, u"com9.log"},
      {u"LPT1", RewrittenName::DeviceName, u"LPT1"},
      {u"Lpt9.dot", RewrittenName::DeviceName, u"Lpt9.dot"},
      {u"COM\u00B9", RewrittenName::DeviceName, u"COM\u00B9"},
      {u"lpt\u00B3.txt", RewrittenName::DeviceName, u"lpt\u00B3.txt"},
      {u"CONIN$", RewrittenName::DeviceName, u"CONIN$"},
      {u"conout$.txt", RewrittenName::DeviceName, u"conout$.txt"},
      // A device name with dots or spaces after it is still the device.
      {u"CON.", RewrittenName::DeviceName, u"CON"},
      {u"NUL ", RewrittenName::DeviceName, u"NUL"},
      // Names that only look like devices.
      {u"COM0", RewrittenName::Kept, u"COM0"},
      {u"COM10", RewrittenName::Kept, u"COM10"},
      {u"LPT", RewrittenName::Kept, u"LPT"},
      {u"CONSOLE", RewrittenName::Kept, u"CONSOLE"},
      {u"auxiliary.txt", RewrittenName::Kept, u"auxiliary.txt"},
      {u"my.aux", RewrittenName::Kept, u"my.aux"},
      {u"xnul", RewrittenName::Kept, u"xnul"},
      {u"CON\u0131", RewrittenName::Kept, u"CON\u0131"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted(c.name));
    EXPECT_EQ(text::rewrittenName(c.name, PathStyle::Windows), c.windows);
    EXPECT_EQ(text::nameAsOpened(c.name, PathStyle::Windows), c.opened);
    // Linux opens every name as it is.
    EXPECT_EQ(text::rewrittenName(c.name, PathStyle::Posix), RewrittenName::Kept);
    EXPECT_EQ(text::nameAsOpened(c.name, PathStyle::Posix), c.name);
  }
}

TEST(WindowsNames, ControlCharactersAreInNoNameOnEitherSystem) {
  const struct {
    std::u16string_view path;
    bool holds;
  } cases[] = {
      {u"C:\\Data\\Exchange\x1c", true},  // a registry value that ends in U+001C
      {u"/srv/data/Exchange\x1c/", true},
      {u"\x01leading", true},
      {u"in\tside", true},
      {u"line\r\n", true},
      {u"\x1f", true},
      {u"", false},
      {u"C:\\Data\\Exchange\\", false},
      {u"space ", false},
      {u"delete\x7f", false},        // Windows allows U+007F
      {u"next line\u0085", false},   // and the C1 controls
      {u"R\u00e9sum\u00e9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted(c.path));
    EXPECT_EQ(text::holdsControlCharacter(c.path), c.holds);
  }
}

}  // namespace
