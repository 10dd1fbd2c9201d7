/*
 * Passes the command line to inet2vel_main, whose result becomes the exit status.
 */
#include "inetimport/inet.h"

int main(int argc, char** argv) { return inet2vel_main(argc, argv); }
