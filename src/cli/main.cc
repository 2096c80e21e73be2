#include "cli/cli_main.h"

int main(int argc, char** argv) { return wex::cliMain(argc, argv); }
