#include <QActionGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "ui/controls.h"
#include "ui/guard.h"
#include "ui/gui.h"
#include "ui/tabs.h"
#include "ui/text.h"
#include "velmora/codec.h"

namespace velmora::ui::tab_text_converter {

namespace {

// The area's content plus one line feed. The content keeps no-break spaces and
// the like; only the line breaks become line feeds.
QString whole_text(const TextPane* area) {
  return area->text() + QLatin1Char('\n');
}

// The choice starts from the first name offered, whatever the settings hold.
QToolButton* make_choice(Gui& window, const char* name, QString& value) {
  const auto& names = window.velmora.text_encodings;
  value = names.empty() ? QString() : from_utf8(names.front());
  return make_encoding_choice(name, names, value, [&value](const QString& n) { value = n; });
}

// Beside the status text, when characters became "?" or U+FFFD: the status
// itself says what was done, this says what it cost.
void show_replaced(Gui& window, unsigned long long replaced) {
  if (replaced > 0) window.show_note("Заменено символов: " + QString::number(replaced));
}

void convert(Gui& window) {
  Losses losses;
  std::u32string result =
      window.velmora.convert_text(to_utf8(window.tc_enc_from), to_utf8(window.tc_enc_to),
                                  to_engine(whole_text(window.tc_text_from)), &losses);
  window.tc_text_to->set_text(from_engine(result));
  window.update_status(
      QString("Текст перекодирован из %1 в %2").arg(window.tc_enc_from, window.tc_enc_to));
  show_replaced(window, losses.total());
}

// Undoes the likeliest wrong decoding of the source area's text. The source area
// keeps what the user put there; the result area gets the repaired text, as
// "Перекодировать" would put it there. A chain of one step is shown in the
// choices, so that converting again gives the same; two steps cannot be, and
// the choices stay as they are.
void repair(Gui& window, QToolButton* enc_from, QToolButton* enc_to) {
  const QString source = whole_text(window.tc_text_from);
  const std::vector<codec::RepairChain> chains = window.velmora.repair_text(to_engine(source));
  if (chains.empty() || chains.front().steps.empty()) {
    // Whatever the result area held belongs to another text.
    window.tc_text_to->setPlainText(QString());
    window.update_status("Текст не требует исправления");
    return;
  }
  const auto& steps = chains.front().steps;
  QStringList names;
  for (const auto& s : steps) names << from_utf8(s.enc_from) + " → " + from_utf8(s.enc_to);
  if (steps.size() == 1) {
    window.tc_enc_from = from_utf8(steps.front().enc_from);
    window.tc_enc_to = from_utf8(steps.front().enc_to);
    set_encoding_choice(enc_from, window.tc_enc_from);
    set_encoding_choice(enc_to, window.tc_enc_to);
  }
  window.tc_text_to->setPlainText(from_engine(chains.front().text));
  window.update_status("Подобрано: " + names.join(", затем "));
}

void save_as(Gui& window, const QString& encoding) {
  try {
    const QString path = window.save_dialog();
    if (path.isEmpty()) return;
    // The name is resolved before the file is touched, so an existing file keeps
    // its content when the name is unknown.
    std::string name = to_utf8(encoding);
    auto encoder = name == Velmora::utf8_bom_encoding ? codec::make_utf8_bom_encoder()
                                                      : codec::make_encoder(name);
    codec::Bytes bytes;
    encoder->encode(codec::to_pivot(to_engine(whole_text(window.tc_text_to))), bytes, true);
    // Written beside the file and renamed over it when complete: a failure part-way
    // leaves an existing file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
            static_cast<qint64>(bytes.size()) ||
        !file.commit()) {
      throw Error(to_utf8(path + ": " + file.errorString()));
    }
    window.update_status(QString("Данные в кодировке %1 сохранены в файл %2").arg(encoding, path));
    show_replaced(window, encoder->replaced());
  } catch (const std::exception& e) {
    window.update_status(QString("Ошибка: ") + QString::fromUtf8(e.what()));
  }
}

}  // namespace

void init_frame(Gui& window, QWidget* frame) {
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(10, 10, 10, 0);
  layout->setSpacing(10);

  auto* row = new QGridLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setHorizontalSpacing(0);
  // Each label is its choice's: its mnemonic opens the choice, and a screen
  // reader names the choice by it.
  auto* from_label = new QLabel("&Исходная");
  row->addWidget(from_label, 0, 0);
  QToolButton* enc_from = make_choice(window, "tc_enc_from", window.tc_enc_from);
  from_label->setBuddy(enc_from);
  row->addLayout(with_margins(enc_from, 10, 0, 20, 0), 0, 1);
  auto* to_label = new QLabel("&Конечная");
  row->addWidget(to_label, 0, 2);
  QToolButton* enc_to = make_choice(window, "tc_enc_to", window.tc_enc_to);
  to_label->setBuddy(enc_to);
  row->addLayout(with_margins(enc_to, 10, 0, 20, 0), 0, 3);

  auto* convert_button = new QPushButton("&Перекодировать");
  convert_button->setObjectName("tc_button_convert");
  convert_button->setEnabled(!window.velmora.text_encodings.empty());
  QObject::connect(convert_button, &QPushButton::clicked, frame,
                   guarded([&window](bool) { convert(window); }));
  // "Подобрать" sits beside "Перекодировать", in the same cell.
  auto* repair_button = new QPushButton("По&добрать");
  repair_button->setObjectName("tc_button_repair");
  QObject::connect(
      repair_button, &QPushButton::clicked, frame,
      guarded([&window, enc_from, enc_to](bool) { repair(window, enc_from, enc_to); }));
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(6);
  buttons->addWidget(convert_button);
  buttons->addWidget(repair_button);
  row->addLayout(buttons, 0, 4);

  auto* save_button = new QToolButton;
  save_button->setObjectName("tc_button_save_as");
  save_button->setText("&Сохранить как...");
  save_button->setPopupMode(QToolButton::InstantPopup);
  save_button->setAutoRaise(false);
  auto* save_menu = new QMenu(save_button);
  save_menu->setObjectName("tc_save_as_menu");
  for (const auto& n : window.velmora.file_encodings) {
    QAction* action = save_menu->addAction(from_utf8(n));
    QObject::connect(action, &QAction::triggered, frame,
                     guarded([&window, action](bool) { save_as(window, action->text()); }));
  }
  save_button->setMenu(save_menu);
  row->addLayout(with_margins(save_button, 10, 0, 10, 0), 0, 5, Qt::AlignRight);
  row->setColumnStretch(5, 1);
  layout->addLayout(row);

  auto* texts = new QHBoxLayout;
  texts->setSpacing(4);  // 2 right of the source area, 2 left of the result area
  // While a huge text goes into either area piece by piece, the tab waits and a
  // close request waits for it (or stops it).
  auto work = std::make_shared<std::unique_ptr<Gui::WorkScope>>();
  auto make_area = [frame, &window, work](const char* name, const char* accessible_name) {
    auto* area = new TextPane(frame);
    area->setObjectName(name);
    area->setAccessibleName(accessible_name);
    area->on_progress = [&window](int percent) {
      window.show_progress(percent, 100, "%p%");
      window.update_status(window.status_var);
    };
    area->on_busy = [&window, frame, area, work](bool busy) {
      if (busy) {
        *work = std::make_unique<Gui::WorkScope>(window);
      } else {
        window.hide_progress();
        work->reset();
      }
      frame->setEnabled(!busy);
      if (!busy) area->setFocus();
    };
    window.add_stopper([area] { area->stop(); });
    area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFontMetrics fm(area->font());
    area->setMinimumSize(0, 0);
    area->resize(fm.horizontalAdvance(QLatin1Char('0')) * 30, fm.lineSpacing() * 3);
    return area;
  };
  window.tc_text_from = make_area("tc_text_from", "Исходный текст");
  window.tc_text_to = make_area("tc_text_to", "Результат");
  window.tc_text_from->setPlainText("Привет мир!");
  texts->addWidget(window.tc_text_from, 1);
  texts->addWidget(window.tc_text_to, 1);
  layout->addLayout(texts, 1);
}

}  // namespace velmora::ui::tab_text_converter
