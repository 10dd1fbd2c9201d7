/*
 * Passes the command line to qwk2vel_main and exits with its result.
 */
#include "qwkimport/qwk.h"

int main(int argc, char** argv) { return qwk2vel_main(argc, argv); }
