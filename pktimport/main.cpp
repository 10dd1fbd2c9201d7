/*
 * Hands the command line to pkt2vel_main and returns its exit code.
 */
#include "pktimport/pkt.h"

int main(int argc, char** argv) { return pkt2vel_main(argc, argv); }
