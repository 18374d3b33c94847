/*
 * Hands the arguments to corvel_main and returns its exit code.
 */
#include "cli.h"

int main(int argc, char** argv) { return corvel::corvel_main(argc, argv); }
