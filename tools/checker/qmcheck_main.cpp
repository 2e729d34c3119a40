// qmcheck <table or keyed file>: checks a whole table, or one keyed file given
// by its ".idx" path (see RunTableQmCheck).
#include <cstdio>

#include "tablecheck/table_checker.h"

int main(int argc, char** argv) { return RunTableQmCheck(argc, argv, stdout, stderr); }
