#pragma once
// The Wi-Fi network's name on Linux, from NetworkManager over the system bus.
#include <string>

namespace lumetra::native {

// The SSID of the primary connection's access point, else of another active Wi-Fi
// connection's, as UTF-8; empty when there is none or NetworkManager doesn't answer.
std::string wifiName();

}  // namespace lumetra::native
