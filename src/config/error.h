#pragma once

#include <stdexcept>
#include <string>

namespace velmora {

// The one failure type of the settings and the engine: what() is the description
// that reaches the user, the log or standard error.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system's description of errno value `err`, in Russian whatever the locale:
// the window and the command line speak Russian, and strerror follows the locale.
// An unusual value gets the system's own text and its number.
std::string system_error_text(int err);

}  // namespace velmora
