/*
 * Hands the arguments to subs2vel_main and returns its exit status.
 */
#include "subsimport/subs.h"

int main(int argc, char** argv) { return subs2vel_main(argc, argv); }
