// wmain.cpp - apply-update: puts a downloaded update of the host application into place. The
// Windows entry point: the C runtime hands the arguments over in UTF-16, as the command line holds
// them, rather than in the ANSI code page.
#include "platform/platform.h"
#include "update_run/update_run.h"

int wmain(int argc, wchar_t* argv[]) {
  return update_run::runProgram(platform::programArguments(argc, argv));
}
