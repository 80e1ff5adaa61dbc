// main.cpp - apply-update: puts a downloaded update of the host application into place. The POSIX
// entry point (Windows has its own in wmain.cpp, for the arguments in UTF-16).
#include "platform/platform.h"
#include "update_run/update_run.h"

int main(int argc, char* argv[]) {
  return update_run::runProgram(platform::programArguments(argc, argv));
}
