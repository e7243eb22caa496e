/*
 * Builds the tab that recodes files from one encoding to another. Its controls start from the
 * "files_converter" settings section and write each change straight back to it. The panel does the
 * listing and the batch; it gets a PanelProfile whose callbacks read the controls at the moment
 * they are called, not the settings. With automatic detection, the read callback finds the file's
 * encoding and leaves its name in a shared string, from which the encoding callback answers.
 */
#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>
#include <memory>

#include "config/text.h"
#include "ui/controls.h"
#include "ui/file_list_panel.h"
#include "ui/guard.h"
#include "ui/gui.h"
#include "ui/tabs.h"
#include "ui/text.h"

namespace velmora::ui::tab_files_converter {

namespace {

// "True", "TRUE" and "1" count as true; anything else, such as "yes" or an empty value, is false.
bool stored_true(const std::string& value) {
  std::string v = value;
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
  // bytes outside ASCII can be.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1";
}

// A check box that follows a boolean key: "True" or "False" at every toggle.
QCheckBox* make_check(config::SectionView section, const char* key, const char* caption,
                      const char* name) {
  auto* box = new QCheckBox(caption);
  box->setObjectName(name);
  // Set before the signal is connected, so showing the stored state does not write it back.
  box->setChecked(stored_true(section.get(key)));
  // The lambda keeps the key as a bare pointer, so callers must pass a string that outlives the
  // box, such as a literal. The captured view is const here, hence the copy on which set is
  // called.
  QObject::connect(box, &QCheckBox::toggled, box, guarded([section, key](bool on) {
                     config::SectionView(section).set(key, on ? "True" : "False");
                   }));
  return box;
}

// «Автоопределение» first in the source choice, apart from the settings' list,
// and stored under enc_from like any name.
void add_auto_entry(QToolButton* choice, config::SectionView section) {
  QMenu* menu = choice->menu();
  const QString name = from_utf8(std::string(Velmora::auto_encoding));
  const auto entries = menu->actions();
  QAction* first = entries.isEmpty() ? nullptr : entries.front();
  auto* action = new QAction(name, menu);
  action->setCheckable(true);
  if (first) {
    // Joining the group of the existing entries makes the new one exclusive with them: checking
    // one unchecks the rest.
    first->actionGroup()->addAction(action);
    menu->insertSeparator(first);
  }
  // The actions are read again because the separator is now in front. The order becomes this
  // entry, the separator, the names; in an empty menu the entry is simply appended.
  menu->insertAction(menu->actions().isEmpty() ? nullptr : menu->actions().front(), action);
  // The settings may already hold this name, but the menu had no such entry when the choice was
  // made, so the choice is set again.
  if (choice->text() == name) set_encoding_choice(choice, name);
  QObject::connect(action, &QAction::triggered, choice, guarded([choice, name, section](bool) {
                     set_encoding_choice(choice, name);
                     config::SectionView(section).set("enc_from", to_utf8(name));
                   }));
  // The button only ever grows here: with a minimum of 100 and a name 110 wide, the new minimum is
  // 138.
  choice->setMinimumWidth(
      std::max(choice->minimumWidth(), choice->fontMetrics().horizontalAdvance(name) + 28));
}

}  // namespace

void init_frame(Gui& window, QWidget* frame) {
  config::SectionView section = window.config["files_converter"];
  auto* panel = new FileListPanel(window, frame, "files_converter", "fc_");
  window.fc_panel = panel;

  auto* subdirectories = make_check(section, "search_in_subdirectories", "&Искать в подкаталогах",
                                    "fc_search_in_subdirectories");
  panel->search_form->addWidget(subdirectories, 2, 1, Qt::AlignLeft);

  // Each choice stores the value it starts with once; the settings already hold
  // it, so the snapshot does not change.
  auto choice = [&](const char* key, const char* name, const std::vector<std::string>& names) {
    QString initial = from_utf8(section.get(key));
    section.set(key, to_utf8(initial));
    // This callback outlives init_frame, so it copies section and key, while the outer lambda may
    // borrow everything by reference.
    return make_encoding_choice(name, names, initial, [section, key](const QString& n) mutable {
      section.set(key, to_utf8(n));
    });
  };
  QToolButton* enc_from = choice("enc_from", "fc_enc_from", window.velmora.text_encodings);
  // Only the source gets this entry; the target must be a named encoding.
  add_auto_entry(enc_from, section);
  QToolButton* enc_to = choice("enc_to", "fc_enc_to", window.velmora.file_encodings);
  auto* from_label = new QLabel("Ис&ходная кодировка");
  from_label->setBuddy(enc_from);
  auto* to_label = new QLabel("&Конечная");
  to_label->setBuddy(enc_to);
  auto* recode = new QPushButton("&Перекодировать");
  recode->setObjectName("fc_button_recode");
  auto* check = new QPushButton("П&роверить");
  check->setObjectName("fc_button_check");
  panel->buttons_bar1->addWidget(from_label);
  panel->buttons_bar1->addLayout(with_margins(enc_from, 5, 0, 10, 0));
  panel->buttons_bar1->addWidget(to_label);
  panel->buttons_bar1->addLayout(with_margins(enc_to, 5, 0, 10, 0));
  panel->buttons_bar1->addWidget(recode);
  panel->buttons_bar1->addLayout(with_margins(check, 5, 0, 0, 0));
  panel->buttons_bar1->addStretch(1);

  auto* clear = new QPushButton("О&чистить список");
  clear->setObjectName("fc_button_clear");
  auto* save_origin =
      make_check(section, "save_origin", "&Сохранять оригинал с расширением", "fc_save_origin");
  auto* origin_ext = new QComboBox;
  origin_ext->setObjectName("fc_origin_ext");
  origin_ext->setAccessibleName("Расширение");
  origin_ext->setEditable(true);
  // Under AT-SPI a combo box is named by its text; its entry carries the name.
  origin_ext->lineEdit()->setAccessibleName("Расширение");
  origin_ext->setInsertPolicy(QComboBox::NoInsert);
  origin_ext->addItems({"~", ".bak", ".tmp", ".orig"});
  // The stored extension need not be one of the four offered. It is set before the connection
  // below, so it is not written back.
  origin_ext->setEditText(from_utf8(section.get("origin_ext")));
  QObject::connect(origin_ext, &QComboBox::editTextChanged, origin_ext,
                   guarded([section](const QString& text) {
                     // Runs at each keystroke as well as on a pick from the list: typing ".old"
                     // into an empty field stores ".", ".o", ".ol" and ".old" in turn.
                     config::SectionView(section).set("origin_ext", to_utf8(text));
                   }));
  auto* skip_lossy =
      make_check(section, "skip_lossy", "Не изменять &файлы с потерями", "fc_skip_lossy");
  panel->buttons_bar2->addWidget(clear);
  panel->buttons_bar2->addLayout(with_margins(save_origin, 10, 0, 5, 0));
  panel->buttons_bar2->addWidget(origin_ext);
  panel->buttons_bar2->addLayout(with_margins(skip_lossy, 15, 0, 0, 0));
  panel->buttons_bar2->addStretch(1);

  PanelProfile profile;
  profile.recursive = [subdirectories] { return subdirectories->isChecked(); };
  profile.choices = [enc_from, enc_to, save_origin, origin_ext, skip_lossy] {
    BatchChoices c;
    c.enc_from = to_utf8(enc_from->text());  // «Автоопределение» is the engine's auto_encoding
    c.enc_to = to_utf8(enc_to->text());
    c.save_origin = save_origin->isChecked();
    c.origin_ext = to_utf8(origin_ext->currentText());
    // The box is worded the other way round: checked means that loss is not allowed.
    c.allow_loss = !skip_lossy->isChecked();
    return c;
  };
  // With «Автоопределение» the status line names the charset found in the file.
  auto detected = std::make_shared<QString>();
  profile.read = [&window, enc_from, detected](const std::string& path) {
    std::string from = to_utf8(enc_from->text());
    // Stays false for an encoding picked by name; only detection can raise it.
    bool bom_aware = false;
    if (from == Velmora::auto_encoding) {
      codec::Detection d = window.velmora.detect_file(path);
      if (d.binary) throw Error("Файл не похож на текст");
      if (!d.confident) throw Error("Не удалось определить кодировку");
      bom_aware = d.name == Velmora::utf8_bom_encoding;
      // A detected UTF-8 with BOM is read as plain UTF-8 with bom_aware set, while the status line
      // still gets the detected name.
      from = bom_aware ? std::string(Velmora::utf8_encoding) : d.name;
      *detected = from_utf8(d.name);
    }
    return window.velmora.read_text(path, from, bom_aware, 1048576);
  };
  // With automatic detection this is empty until a read has succeeded, so it has to be asked after
  // read.
  profile.encoding = [enc_from, detected] {
    return enc_from->text() == from_utf8(std::string(Velmora::auto_encoding)) ? *detected
                                                                              : enc_from->text();
  };
  profile.controls = {subdirectories,
                      panel->mask,
                      panel->path,
                      panel->button_opendir,
                      panel->button_search,
                      panel->button_stop,
                      enc_from,
                      enc_to,
                      recode,
                      check,
                      save_origin,
                      origin_ext,
                      skip_lossy,
                      clear};
  // The profile is moved away here, so every callback and control must be in place before this
  // call.
  panel->set_profile(std::move(profile));

  QObject::connect(recode, &QPushButton::clicked, panel, guarded([panel, &window](bool) {
                     panel->convert_files();
                     if (!panel->working) window.report_unrecorded_work();
                   }));
  QObject::connect(check, &QPushButton::clicked, panel,
                   guarded([panel](bool) { panel->check_files(); }));
  QObject::connect(clear, &QPushButton::clicked, panel,
                   guarded([panel](bool) { panel->clear_files(); }));
}

}  // namespace velmora::ui::tab_files_converter
