// A hardware record for the GPS scenarios: the kernel's clock and threads behind the abstract
// classes, so that the board's serial driver can run without the rest of the board.
#pragma once

#include <string>
#include <vector>

namespace gps_test {

// Status texts sent since the last clear.
std::vector<std::string> &status_texts();
// The calling thread becomes the main thread.
void set_main_thread();

} // namespace gps_test
