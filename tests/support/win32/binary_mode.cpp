// binary_mode.cpp - files the test program opens without saying so are opened in binary mode.
// GoogleTest reads the standard output it captured with fopen(..., "r"), which on Windows would
// turn the "\r\n" the program writes into "\n"; the output must be compared byte for byte.
#include <fcntl.h>
#include <stdlib.h>

namespace {

const bool kBinaryMode = [] {
  _fmode = _O_BINARY;
  return true;
}();

}  // namespace
