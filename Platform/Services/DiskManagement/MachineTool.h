#pragma once

#include <string>
#include <vector>

namespace kl::dm {

// Runs a file-system tool (mkfs.ext4, tune2fs) looked up in PATH, its input and output discarded: 0, its
// exit status, or the error of starting it.
int runMachineTool(const std::vector<std::string>& arguments);

} // namespace kl::dm
