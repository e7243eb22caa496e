#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

class QLayout;
class QToolButton;
class QWidget;

namespace velmora::ui {

// The widget in a layout that gives it margins (left, top, right, bottom). A layout,
// not a box widget: the widget stays a sibling of its label, which is how screen
// readers find the label of an entry.
QLayout* with_margins(QWidget* widget, int left, int top, int right, int bottom);

// A drop-down choice of encoding names: shows the current name (which the list
// need not offer) and offers `names` as radio entries; `chosen` hears each choice.
QToolButton* make_encoding_choice(const char* object_name, const std::vector<std::string>& names,
                                  const QString& initial,
                                  std::function<void(const QString&)> chosen);
// Shows `name` on such a choice and checks its entry, or none when the list lacks
// it; the `chosen` handler is not called.
void set_encoding_choice(QToolButton* choice, const QString& name);

}  // namespace velmora::ui
