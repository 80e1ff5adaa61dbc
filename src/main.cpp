// main.cpp - apply-update: puts a downloaded update of the host application into place.
#include "update_run/update_run.h"

int main() { return update_run::runUpdate(); }
