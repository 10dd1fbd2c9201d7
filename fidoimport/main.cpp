/*
 * Hands the command line to fido2vel_main and returns its result as the exit status.
 */
#include "fidoimport/fido.h"

int main(int argc, char** argv) { return fido2vel_main(argc, argv); }
