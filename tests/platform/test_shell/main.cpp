/*
 * Hands the command line and the test hook's installer to platform::run.
 */
#include "platform/run.h"
#include "test_hook.h"

int main(int argc, char** argv) { return platform::run(argc, argv, platform::test_hook::install); }
