#pragma once
// The service's command line.
#include <string>
#include <vector>

#include "core/error.h"
#include "service/service.h"

namespace lumetra::service {

struct CommandLine {
  ServiceOptions options;
  bool help = false;
};

// Reads the arguments after the program's name. The data folder defaults to
// $XDG_DATA_HOME/Lumetra/service (~/.local/share when XDG_DATA_HOME is unset).
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace lumetra::service
