// The header echo: a part's MIME header printed as the reply to an upload.
#pragma once

#include <string>

#include "form/mime_header.hpp"

namespace server {

// "map[" + one "<name>:[<values joined by spaces>]" entry per field, in
// bytewise order of names, joined by spaces + "]". Nothing is quoted.
std::string headerEcho(const form::MimeHeader& header);

}  // namespace server
