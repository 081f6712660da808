/*
 * Passes the arguments to runTazzle and returns its result as exit code.
 */
#include "front/command_line.h"

int main(int argc, char** argv) { return runTazzle(argc, argv); }
