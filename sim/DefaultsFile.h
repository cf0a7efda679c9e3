/*
 * --defaults FILE: parameter defaults for the firmware, put into its embedded defaults block
 * as a tool would after the build. The file is the block's text: one "NAME VALUE" per line,
 * "#" starts a comment line, and "@READONLY" after the value makes the parameter read-only.
 */
#pragma once

#include <string>

#include "sim/Options.h"

namespace zavik {

// An option handler: false with a one-line error when the file cannot be read or is larger
// than the block's 1024 bytes of text.
bool set_defaults_file(Options &options, const char *path, std::string &error);

} // namespace zavik
