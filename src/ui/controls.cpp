/*
 * Builds a margin layout and a drop-down button whose menu holds one checkable entry per encoding
 * name. The button's text and the checked entry record the choice separately, so both must change
 * together: a pick from the menu does this before the callback runs, and the setter does it
 * directly.
 */
#include "ui/controls.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>
#include <algorithm>

#include "ui/guard.h"
#include "ui/text.h"

namespace velmora::ui {

// The layout is returned without a parent; adding it to another layout hands over its ownership.
QLayout* with_margins(QWidget* widget, int left, int top, int right, int bottom) {
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(left, top, right, bottom);
  layout->addWidget(widget);
  return layout;
}

QToolButton* make_encoding_choice(const char* object_name, const std::vector<std::string>& names,
                                  const QString& initial,
                                  std::function<void(const QString&)> chosen) {
  auto* button = new QToolButton;
  button->setObjectName(object_name);
  button->setPopupMode(QToolButton::InstantPopup);
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  auto* menu = new QMenu(button);
  menu->setObjectName(QString(object_name) + "_menu");
  auto* group = new QActionGroup(menu);
  group->setExclusive(true);
  for (const auto& n : names) {
    QAction* action = menu->addAction(from_utf8(n));
    action->setCheckable(true);
    action->setActionGroup(group);
    // If a name occurs twice, only its first entry is checked.
    if (action->text() == initial && !group->checkedAction()) action->setChecked(true);
    // The button is the connection's context, so the handler is disconnected when the button is
    // destroyed.
    QObject::connect(action, &QAction::triggered, button, guarded([button, action, chosen](bool) {
                       button->setText(action->text());
                       chosen(action->text());
                     }));
  }
  button->setMenu(menu);
  button->setText(initial);
  // Wide enough for every name beside the menu arrow, so the button keeps its
  // width whichever name is chosen.
  int widest = button->fontMetrics().horizontalAdvance(initial);
  for (const auto& n : names)
    widest = std::max(widest, button->fontMetrics().horizontalAdvance(from_utf8(n)));
  button->setMinimumWidth(widest + 28);
  return button;
}

void set_encoding_choice(QToolButton* choice, const QString& name) {
  choice->setText(name);
  const auto actions = choice->menu()->actions();
  // The entries share one group, so the first entry leads to it; an empty menu has none.
  QActionGroup* group = actions.isEmpty() ? nullptr : actions.front()->actionGroup();
  // An exclusive group keeps one entry checked; a name that the list lacks checks none.
  if (group) group->setExclusive(false);
  bool found = false;
  for (QAction* a : actions) {
    bool match = !found && a->text() == name;
    // setChecked emits toggled but not triggered, which is why the callback stays silent here.
    a->setChecked(match);
    found |= match;
  }
  if (group) group->setExclusive(true);
}

}  // namespace velmora::ui
