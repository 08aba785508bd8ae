// The form token of the upload page.
#pragma once

#include <ctime>
#include <string>

namespace server {

// The lowercase hex MD5 of the Unix time `now` written in decimal: 32
// characters of 0-9a-f, the same for every request within one second.
std::string formToken(std::time_t now);

}  // namespace server
