/*
 * Hands the command line to platform::run and exits with its result.
 */
#include "platform/run.h"

int main(int argc, char** argv) { return platform::run(argc, argv); }
