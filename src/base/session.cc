#include "base/session.h"

#include <utility>

namespace wex {
namespace {
std::filesystem::path& storage() {
  static std::filesystem::path dir;
  return dir;
}
}  // namespace

void setSessionBaseDir(std::filesystem::path dir) { storage() = std::move(dir); }

const std::filesystem::path& sessionBaseDir() { return storage(); }

}  // namespace wex
