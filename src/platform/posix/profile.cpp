// profile.cpp - the settings (INI) file reader on POSIX, answering as the Windows profile service does.
#include "platform/platform.h"

namespace platform {

Text readProfileString(const Text&, const Text&, const Text&, const Text& fallback) { return fallback; }

}  // namespace platform
