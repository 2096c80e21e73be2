// The program's start: session base directory, flags, and the choice between a command-line
// clone run and the web service. Returns the process exit status; every end it brings about
// first removes the session base directory.
#pragma once

namespace wex {

int cliMain(int argc, char** argv);

}  // namespace wex
