#pragma once
// The check a service address passes before a request is built on it.
#include <string>

#include "core/error.h"

namespace lumetra {

// The request goes to an http or https address with a host, or isn't made: the error
// `invalid service address "<url>"`, of ErrorKind::invalid.
Result<> checkAddress(const std::string& url);

}  // namespace lumetra
