// qmcheck <file>: checks one keyed file (see RunQmCheck).
#include <cstdio>

#include "checker/checker.h"

int main(int argc, char** argv) { return RunQmCheck(argc, argv, stdout, stderr); }
