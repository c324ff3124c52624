#pragma once
// The calendars of Evolution Data Server, the desktop's calendar service on the session
// bus (GNOME's, and Evolution's): every enabled calendar of its source registry.
#include <memory>

#include "native/linux/calendar_client.h"

namespace lumetra::native {

std::unique_ptr<CalendarClient> evolutionCalendars();

}  // namespace lumetra::native
