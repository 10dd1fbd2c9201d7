// fido2vel: FidoNet stored messages (*.MSG) into a VEL base.
#pragma once

#include "fido/fido.h"

int fido2vel_main(int argc, char** argv);
