// Entry of the dorvex3 build: hands its target profile to the program.
#include "platform/profile.h"
#include "run/command_line.h"

int main(int argc, char** argv) { return dorvex::run_dorvex(argc, argv, dorvex::PROFILE_DOS32); }
