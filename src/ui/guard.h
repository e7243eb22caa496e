#pragma once

#include <functional>
#include <utility>

namespace velmora::ui {

// Runs a UI handler. Qt must never see an exception: a failure that escapes the
// handler is written to standard error with its description, the rest of the
// handler is skipped and the event loop goes on. The status line is not touched.
void guard(const std::function<void()>& handler);

// Wraps a handler so that every call of it runs through guard(); for connect().
template <typename F>
auto guarded(F f) {
  return [f = std::move(f)](auto&&... args) {
    guard([&] { f(std::forward<decltype(args)>(args)...); });
  };
}

}  // namespace velmora::ui
