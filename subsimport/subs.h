// subs2vel: one sub-board of the legacy store into the VEL base named after it.
#pragma once

#include <cstdint>

// The network type a message file name selects by its first character, case
// folded: F FidoNet, P and Q their own types, anything else none.
std::uint16_t subs_net_type(char first);

int subs2vel_main(int argc, char** argv);
