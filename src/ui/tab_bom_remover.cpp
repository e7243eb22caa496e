#include "ui/gui.h"
#include "ui/tabs.h"

namespace velmora::ui::tab_bom_remover {

void init_frame(Gui&, QWidget*) {}

}  // namespace velmora::ui::tab_bom_remover
