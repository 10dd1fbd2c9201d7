/*
 * Exits with mbox2vel_main's code, which already reflects writing the last batch.
 */
#include "mboximport/mbox.h"

int main(int argc, char** argv) { return mbox2vel_main(argc, argv); }
