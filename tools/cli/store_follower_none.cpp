/*
 * Names no follower; the empty string makes callers print nothing.
 */
#include "tools/cli/store_follower.h"

namespace velcvx::tools {

std::string followersOfStore() { return ""; }

}  // namespace velcvx::tools
