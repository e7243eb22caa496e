#include "ui/gui.h"
#include "ui/tabs.h"

namespace velmora::ui::tab_about {

void init_frame(Gui&, QWidget*) {}

}  // namespace velmora::ui::tab_about
