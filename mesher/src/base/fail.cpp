/*
 * Throws InternalFailure with the given message, so fail never returns.
 */
#include "base/fail.hpp"

namespace tarnwick {

void fail(const std::string& message) { throw InternalFailure(message); }

}  // namespace tarnwick
