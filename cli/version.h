// The version of this build: the git commit it was built from (with "-modified" when the work
// tree had changes), or the project's version when it was not built from a checkout.
#pragma once

#include <string_view>

namespace cli {

std::string_view projectVersion();

}  // namespace cli
