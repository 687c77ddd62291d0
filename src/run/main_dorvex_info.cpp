// Entry of dorvex-info, the read-only companion of the three exporters.
#include "info/info.h"

int main(int argc, char** argv) { return dorvex::run_info(argc, argv); }
