#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

class QToolButton;
class QWidget;

namespace velmora::ui {

// The widget inside a box that gives it margins (left, top, right, bottom).
QWidget* with_margins(QWidget* widget, int left, int top, int right, int bottom);

// A drop-down choice of encoding names: shows the current name (which the list
// need not offer) and offers `names` as radio entries; `chosen` hears each choice.
QToolButton* make_encoding_choice(const char* object_name, const std::vector<std::string>& names,
                                  const QString& initial,
                                  std::function<void(const QString&)> chosen);

}  // namespace velmora::ui
