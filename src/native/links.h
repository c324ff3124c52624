#pragma once
// Links handed to the desktop, as GTK applications hand them: to the default program for
// the link's scheme, started and never waited for.
#include <string>

#include "core/error.h"

namespace lumetra::native {

// Starts the desktop's default handler for the link's scheme (its desktop entry's program,
// or its D-Bus activation; inside a sandbox the OpenURI portal) and returns once it is
// started: a browser that stays in the foreground holds up nothing. Errors: notFound when
// the desktop has no handler for the scheme (the caller then falls back to an opener
// program), else why the launch failed. The program gets the environment this one was
// started with, and none of its descriptors.
Result<> launchDefaultHandler(const std::string& link);

}  // namespace lumetra::native
