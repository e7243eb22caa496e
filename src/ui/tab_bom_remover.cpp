/*
 * Builds the tab that strips the UTF-8 BOM from listed files. The list and the batch work belong
 * to a FileListPanel; this code adds three buttons and hands the panel a PanelProfile, whose
 * callbacks say which files qualify, what the batch does and how a file is read for display. The
 * buttons then call the panel's own methods.
 */
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "ui/controls.h"
#include "ui/file_list_panel.h"
#include "ui/guard.h"
#include "ui/gui.h"
#include "ui/tabs.h"

namespace velmora::ui::tab_bom_remover {

void init_frame(Gui& window, QWidget* frame) {
  auto* panel = new FileListPanel(window, frame, "bom_remover", "br_");
  window.br_panel = panel;

  auto* clear = new QPushButton("О&чистить список");
  clear->setObjectName("br_button_clear");
  auto* recode = new QPushButton("У&брать BOM");
  recode->setObjectName("br_button_recode");
  auto* check = new QPushButton("П&роверить");
  check->setObjectName("br_button_check");
  panel->buttons_bar1->addWidget(clear);
  panel->buttons_bar1->addLayout(with_margins(recode, 10, 0, 10, 0));
  panel->buttons_bar1->addWidget(check);
  panel->buttons_bar1->addStretch(1);
  // The second row stays empty: with its margins it only leaves a gap.

  PanelProfile profile;
  profile.accept = [&window](const std::string& path) { return window.velmora.file_has_bom(path); };
  // Only remove_bom is set; the other choices keep the defaults of BatchChoices.
  profile.choices = [] {
    BatchChoices c;
    c.remove_bom = true;
    return c;
  };
  profile.will_change = "BOM будет убран";
  profile.changed_count = "BOM убран";
  profile.will_change_count = "BOM будет убран";
  profile.read = [&window](const std::string& path) {
    return window.velmora.read_text(path, Velmora::utf8_bom_encoding, true, 1048576);
  };
  // No length is passed, so the constant's characters must end with a NUL.
  profile.encoding = [] { return QString::fromUtf8(Velmora::utf8_bom_encoding.data()); };
  profile.controls = {panel->mask,
                      panel->path,
                      panel->button_opendir,
                      panel->button_search,
                      panel->button_stop,
                      recode,
                      check,
                      clear};
  panel->set_profile(std::move(profile));

  // The lambda holds the window by reference, so the window must outlive the panel's connections.
  // When convert_files returns with the panel still working, the report is skipped.
  QObject::connect(recode, &QPushButton::clicked, panel, guarded([panel, &window](bool) {
                     panel->convert_files();
                     if (!panel->working) window.report_unrecorded_work();
                   }));
  QObject::connect(check, &QPushButton::clicked, panel,
                   guarded([panel](bool) { panel->check_files(); }));
  QObject::connect(clear, &QPushButton::clicked, panel,
                   guarded([panel](bool) { panel->clear_files(); }));
}

}  // namespace velmora::ui::tab_bom_remover
