#include <exception>
#include <string>

#include "base/log.h"
#include "cli/cli_main.h"

int main(int argc, char** argv) {
  // Catching here unwinds cliMain, so its guards still remove the temporary folders.
  try {
    return wex::cliMain(argc, argv);
  } catch (const std::exception& e) {
    wex::printErr(std::string("Error: ") + e.what() + "\n");
  } catch (...) {
    wex::printErr("Error: unexpected failure\n");
  }
  return 1;
}
