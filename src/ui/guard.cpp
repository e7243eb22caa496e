/*
 * Turns exceptions thrown by UI callbacks into lines on standard error.
 */
#include "ui/guard.h"

#include <exception>
#include <iostream>

namespace velmora::ui {

void guard(const std::function<void()>& handler) {
  try {
    // An empty handler throws std::bad_function_call here, reported the same way.
    handler();
  } catch (const std::exception& e) {
    std::cerr << "velmora: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "velmora: unknown failure in a UI handler" << std::endl;
  }
}

}  // namespace velmora::ui
