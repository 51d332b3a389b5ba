/*
 * Hands out the TARNWICK_VERSION text that is fixed at build time.
 */
#include "tarnwick/base/version.hpp"

namespace tarnwick {
std::string_view version() { return TARNWICK_VERSION; }
}  // namespace tarnwick
