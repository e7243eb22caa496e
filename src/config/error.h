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

}  // namespace velmora
