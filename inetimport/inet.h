// INET2VEL: Internet (RFC 822) message files into a VEL base.
#pragma once

#include "rfc822/rfc822.h"

// INET2VEL <file_spec> <vel_name>. Returns the exit code: 0 after a complete
// run, 1 after its error line. The base is left open for program exit.
int inet2vel_main(int argc, char** argv);
