#include "ui/gui.h"
#include "ui/tabs.h"

namespace velmora::ui::tab_files_converter {

void init_frame(Gui&, QWidget*) {}

}  // namespace velmora::ui::tab_files_converter
