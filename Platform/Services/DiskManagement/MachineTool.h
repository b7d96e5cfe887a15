#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kl::dm {

// Runs a file-system tool (mkfs.ext4, tune2fs) looked up in PATH, its input and output discarded: 0, its
// exit status, or the error of starting it.
int runMachineTool(const std::vector<std::string>& arguments);

// Runs the tool at its absolute path with `file` as its descriptor 3 (/dev/fd/3 names it to the tool) and
// keeps at most `limit` bytes of its standard output; a tool that writes more is stopped. Its standard input
// and error are discarded. 0, its exit status, -1 when it was stopped or killed, or the error of starting it.
int runMachineToolOnFile(const std::vector<std::string>& arguments, int file, std::string& output,
                         size_t limit);

} // namespace kl::dm
