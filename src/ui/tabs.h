#pragma once

class QWidget;

namespace velmora::ui {

class Gui;

// Each tab fills its empty notebook page and adds its members to the window.
namespace tab_text_converter {
void init_frame(Gui& window, QWidget* frame);
}
namespace tab_files_converter {
void init_frame(Gui& window, QWidget* frame);
}
namespace tab_bom_remover {
void init_frame(Gui& window, QWidget* frame);
}
namespace tab_about {
void init_frame(Gui& window, QWidget* frame);
}

}  // namespace velmora::ui
