// The sample applications the stand-in platform starts with.
#pragma once

#include <string>

#include "base/error.h"
#include "sim_platform.h"

namespace wex::sim {

// For user "c": org.example.notes (version 1, in the local package folder and the store) with
// its clones 1, 2 and 5 installed, org.example.board (version 2, only in the store, so fetching
// it goes to the app store), and this tool itself (which the app list hides).
Status installSamples(SimPlatform& platform);

// An RGBA PNG of a rounded square in the given colour, `size` pixels wide and high.
std::string makeIconPng(int size, uint8_t r, uint8_t g, uint8_t b);

}  // namespace wex::sim
