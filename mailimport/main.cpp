/*
 * Runs mail2vel as a process, its exit status taken from mail2vel_main.
 */
#include "mailimport/mail.h"

int main(int argc, char** argv) { return mail2vel_main(argc, argv); }
