#include <sys/stat.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <clocale>
#include <iostream>
#include <sstream>

#include "support/temp_dir.h"
#include "ui/startup.h"
#include "ui/text.h"

using velmora::testing::BuildDir;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
using velmora::ui::Gui;
using velmora::ui::Startup;

namespace {

struct Window {
  explicit Window(const std::string& ini = {}) {
    if (!ini.empty()) write_file(dir / "velmora.ini", ini);
    startup = std::make_unique<Startup>(dir / "velmora");
    gui = &startup->build_window();
  }
  BuildDir dir;
  std::unique_ptr<Startup> startup;
  Gui* gui;

  template <typename T>
  T* find(const char* name) {
    T* w = gui->findChild<T*>(name);
    if (!w) qFatal("no widget %s", name);
    return w;
  }
  void choose(const char* choice, const QString& name) {
    for (QAction* a : find<QToolButton>(choice)->menu()->actions())
      if (a->text() == name) return a->trigger();
    qFatal("no entry %s", qPrintable(name));
  }
  void convert() { QTest::mouseClick(find<QPushButton>("tc_button_convert"), Qt::LeftButton); }
  void save_as(const QString& entry, const QString& path) {
    gui->save_dialog = [path] { return path; };
    for (QAction* a : find<QToolButton>("tc_button_save_as")->menu()->actions())
      if (a->text() == entry) return a->trigger();
    qFatal("no save entry %s", qPrintable(entry));
  }
  QString result() {  // raw: toPlainText() would turn a no-break space into a space
    return gui->tc_text_to->document()->toRawText().replace(QChar::ParagraphSeparator, '\n');
  }
  QString status() { return gui->statusbar->text(); }
  QString note() {
    return gui->status_note->isVisibleTo(gui) ? gui->status_note->text() : QString();
  }
};

QString qs(const char* utf8) {
  return QString::fromUtf8(utf8);
}

}  // namespace

class TabsTest : public QObject {
  Q_OBJECT

 private slots:
  void theTextTabStartsFromTheFirstTextEncoding() {
    Window w("[text_converter]\nenc_from = koi8-r\nenc_to = cp866\n");
    QCOMPARE(w.gui->tc_enc_from, qs("UTF-8"));
    QCOMPARE(w.gui->tc_enc_to, qs("UTF-8"));
    QCOMPARE(w.find<QToolButton>("tc_enc_from")->text(), qs("UTF-8"));
    QCOMPARE(w.gui->tc_text_from->toPlainText(), qs("Привет мир!"));
    QStringList entries;
    for (QAction* a : w.find<QToolButton>("tc_enc_to")->menu()->actions()) {
      QVERIFY(a->isCheckable());
      entries << a->text();
    }
    QCOMPARE(entries, QStringList({"UTF-8", "windows-1251", "koi8-r", "cp866", "ISO 8859-5"}));
    entries.clear();
    for (QAction* a : w.find<QToolButton>("tc_button_save_as")->menu()->actions())
      entries << a->text();
    QCOMPARE(entries, QStringList({"UTF-8", "UTF-8 (BOM)", "windows-1251", "koi8-r", "cp866",
                                   "ISO 8859-5"}));
  }

  void convertReplacesTheResultAndReports() {
    Window w;
    w.convert();
    QCOMPARE(w.result(), qs("Привет мир!\n"));
    QTRY_COMPARE(w.status(), qs("Текст перекодирован из UTF-8 в UTF-8"));  // a click follows
    w.convert();
    QCOMPARE(w.result(), qs("Привет мир!\n"));

    struct Case {
      const char *from, *to, *source, *result;
    } cases[] = {
        {"windows-1251", "UTF-8", "РџСЂРёРІРµС‚", "Привет\n"},
        {"UTF-8", "windows-1251", "Привет", "РџСЂРёРІРµС‚\n"},
        {"windows-1251", "UTF-8", "中", "?\n"},
        {"UTF-8", "UTF-8", "", "\n"},
    };
    for (const auto& c : cases) {
      w.choose("tc_enc_from", qs(c.from));
      w.choose("tc_enc_to", qs(c.to));
      w.gui->tc_text_from->setPlainText(qs(c.source));
      w.convert();
      QCOMPARE(w.result(), qs(c.result));
      QCOMPARE(w.status(), qs("Текст перекодирован из %1 в %2").arg(c.from, c.to));
    }
  }

  void repairPicksTheStepsAndShowsThem() {
    const QString text = qs("Привет, как дела у тебя сегодня?");
    // UTF-8 read as windows-1251, once and twice (the second holds no-break spaces).
    auto garble = [](const QString& t) {
      Window w;
      return velmora::ui::from_engine(
          w.gui->velmora.convert_text("UTF-8", "windows-1251", velmora::ui::to_engine(t)));
    };
    const QString once = garble(text), twice = garble(once);
    QCOMPARE(once, qs("РџСЂРёРІРµС‚, РєР°Рє РґРµР»Р° Сѓ С‚РµР±СЏ СЃРµРіРѕРґРЅСЏ?"));
    // One step shows in the choices, even a charset they do not list; two steps
    // leave them as they were.
    struct Case {
      QString source, from, to, status;
    } cases[] = {
        {once, "windows-1251", "UTF-8", qs("Подобрано: windows-1251 → UTF-8")},
        {twice, "UTF-8", "UTF-8",
         qs("Подобрано: windows-1251 → UTF-8, затем windows-1251 → UTF-8")},
        {qs("Ïðèâåò, êàê äåëà ó òåáÿ ñåãîäíÿ?"), "windows-1252", "windows-1251",
         qs("Подобрано: windows-1252 → windows-1251")},
    };
    for (const auto& c : cases) {
      Window w;
      w.gui->tc_text_from->setPlainText(c.source);
      QTest::mouseClick(w.find<QPushButton>("tc_button_repair"), Qt::LeftButton);
      QCOMPARE(w.status(), c.status);
      QCOMPARE(w.result(), text + "\n");
      // The source area keeps what was pasted, not even an intermediate text.
      QCOMPARE(w.gui->tc_text_from->document()->toRawText(), c.source);
      QVERIFY(!w.gui->tc_text_from->document()->isUndoAvailable());
      QCOMPARE(w.gui->tc_enc_from, c.from);
      QCOMPARE(w.gui->tc_enc_to, c.to);
      QCOMPARE(w.find<QToolButton>("tc_enc_from")->text(), c.from);
      for (QAction* a : w.find<QToolButton>("tc_enc_to")->menu()->actions())
        QCOMPARE(a->isChecked(), a->text() == c.to);
    }
  }

  void repairLeavesReadableTextAlone() {
    // A repair of an earlier text does not stay beside one that needs none, where
    // it would read as its repair.
    for (const char* text :
         {"Привет мир!", "№ 73369, § 15, п. 1.3; ±5,5 $; 36×31 °C; • Weiß", "ЖКХ и ТСЖ"}) {
      Window w;
      w.gui->tc_text_from->setPlainText(qs("РџСЂРёРІРµС‚"));
      QTest::mouseClick(w.find<QPushButton>("tc_button_repair"), Qt::LeftButton);
      QCOMPARE(w.result(), qs("Привет\n"));
      w.gui->tc_text_from->setPlainText(qs(text));
      QTest::mouseClick(w.find<QPushButton>("tc_button_repair"), Qt::LeftButton);
      QCOMPARE(w.status(), qs("Текст не требует исправления"));
      QCOMPARE(w.result(), QString());
      QCOMPARE(w.gui->tc_text_from->toPlainText(), qs(text));
      QCOMPARE(w.gui->tc_enc_from, qs("windows-1251"));
    }
  }

  void anyCharactersSurviveTheTripThroughTheEngine() {
    Window w;
    QString odd = QString(QChar(0xD800)) + "a" + QString::fromUcs4(U"\U0001F600") + QChar(0xFEFF) +
                  QChar(0x0007) + QChar(0x00A0) + QChar(0xDC00);
    std::u32string engine = velmora::ui::to_engine(odd);
    QCOMPARE(engine, std::u32string(U"\xD800"
                                    "a\U0001F600\uFEFF\u0007\u00A0\xDC00"));
    QCOMPARE(velmora::ui::from_engine(engine), odd);
    w.gui->tc_text_from->setPlainText(odd);
    w.convert();  // lone surrogates leave UTF-8 as "?"
    QCOMPARE(w.result(), qs("?a") + QString::fromUcs4(U"\U0001F600") + QChar(0xFEFF) +
                             QChar(0x0007) + QChar(0x00A0) + qs("?\n"));
  }

  void unknownNamesFailWithoutTouchingTheWindow() {
    Window w("[velmora]\ntext_encodings = koi9, UTF-8\nfile_encodings = koi9, UTF-8\n");
    w.gui->update_status("before");
    {
      velmora::testing::CapturedStderr err;
      w.convert();
      QVERIFY(err.text().find("koi9") != std::string::npos);
    }
    QVERIFY(w.result().isEmpty());
    QCOMPARE(w.status(), qs("before"));

    write_file(w.dir / "keep.txt", "old content");
    w.save_as("koi9", QString::fromStdString(w.dir / "keep.txt"));
    QVERIFY(w.status().startsWith(qs("Ошибка: ")));
    QVERIFY(w.status().contains("koi9"));
    QCOMPARE(read_file(w.dir / "keep.txt"), std::string("old content"));
  }

  void anEmptyListDisablesConversion() {
    Window w("[velmora]\ntext_encodings = ,\nfile_encodings =\n");
    QVERIFY(w.gui->tc_enc_from.isEmpty());
    QVERIFY(w.find<QToolButton>("tc_enc_to")->text().isEmpty());
    QVERIFY(!w.find<QPushButton>("tc_button_convert")->isEnabled());
    QVERIFY(w.find<QToolButton>("tc_button_save_as")->menu()->actions().isEmpty());
  }

  void saveAsWritesTheResultArea() {
    Window w;
    const std::string path = w.dir / "out.txt";
    const QString qpath = QString::fromStdString(path);
    struct Case {
      const char* entry;
      bool convert_first;
      std::string bytes;
    } cases[] = {
        {"UTF-8", false, "\n"},
        {"UTF-8 (BOM)", false, "\xEF\xBB\xBF\n"},
        {"UTF-8", true, "Привет мир!\n\n"},
        {"UTF-8 (BOM)", true, "\xEF\xBB\xBFПривет мир!\n\n"},
        {"windows-1251", true, "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0!\n\n"},
    };
    for (const auto& c : cases) {
      if (c.convert_first)
        w.convert();
      else
        w.gui->tc_text_to->clear();
      w.save_as(qs(c.entry), qpath);
      QCOMPARE(read_file(path), c.bytes);
      QCOMPARE(w.status(), qs("Данные в кодировке %1 сохранены в файл %2").arg(qs(c.entry), qpath));
    }
    // An existing file keeps its permission bits.
    ::chmod(path.c_str(), 0640);
    w.save_as("UTF-8", qpath);
    struct stat st;
    ::stat(path.c_str(), &st);
    QCOMPARE(st.st_mode & 0777, 0640u);

    // Cancelled: neither the file nor the status line changes.
    w.gui->update_status("kept");
    w.save_as("koi8-r", QString());
    QCOMPARE(w.status(), qs("kept"));
    // A folder that cannot be written.
    w.save_as("UTF-8", QString::fromStdString(w.dir / "no/such/folder/x.txt"));
    QVERIFY(w.status().startsWith(qs("Ошибка: ")));
  }

  // The status says what was done, exactly; a note beside it says how many
  // characters became "?" or U+FFFD, and goes with the next message.
  void replacedCharactersAreCountedBesideTheStatus() {
    Window w;
    const QString path = QString::fromStdString(w.dir / "out.txt");
    struct Case {
      const char *from, *to, *source;  // converted; or saved in `to` when from is null
      const char* note;
    } cases[] = {
        {"UTF-8", "UTF-8", "Привет", ""},
        {"windows-1251", "UTF-8", "中", "Заменено символов: 1"},
        // € becomes the byte 0x88, which UTF-8 does not define; 中 becomes "?".
        {"windows-1251", "UTF-8", "€ 中", "Заменено символов: 2"},
        {nullptr, "windows-1251", "Привет 中 😀", "Заменено символов: 2"},
        {nullptr, "UTF-8", "Привет 中 😀", ""},
    };
    for (const auto& c : cases) {
      if (c.from) {
        w.choose("tc_enc_from", qs(c.from));
        w.choose("tc_enc_to", qs(c.to));
        w.gui->tc_text_from->setPlainText(qs(c.source));
        w.convert();
        QCOMPARE(w.status(), qs("Текст перекодирован из %1 в %2").arg(c.from, c.to));
      } else {
        w.gui->tc_text_to->setPlainText(qs(c.source));
        w.save_as(qs(c.to), path);
        QCOMPARE(w.status(), qs("Данные в кодировке %1 сохранены в файл %2").arg(c.to, path));
      }
      QCOMPARE(w.note(), qs(c.note));
    }
    w.gui->tc_text_to->setPlainText(qs("中"));
    w.save_as("koi8-r", path);
    QCOMPARE(w.note(), qs("Заменено символов: 1"));
    w.gui->update_status("next");
    QCOMPARE(w.note(), QString());
  }

  // A long line, cut for display in the source area, converts and saves whole.
  void aLongLineConvertsWhole() {
    Window w;
    QString line;
    while (line.size() < 3 * velmora::ui::TextPane::max_display_line) line += qs("Привет, мир. ");
    w.gui->tc_text_from->set_text(line);
    QVERIFY(w.gui->tc_text_from->document()->blockCount() > 1);
    w.convert();
    QCOMPARE(w.gui->tc_text_to->text(), line + "\n");
  }

  // Each button and each labelled field has a keyboard mnemonic of its own in
  // its tab, and it works; screen readers read every name without its mark.
  void everyControlHasItsOwnMnemonicInItsTab() {
    Window w;
    for (int i = 0; i < w.gui->tabs->count(); ++i) {
      QWidget* page = w.gui->tabs->widget(i);
      QSet<QWidget*> labelled;
      QMap<int, QString> taken;
      auto take = [&](const QString& text) {
        const QKeySequence mnemonic = QKeySequence::mnemonic(text);
        QVERIFY2(!mnemonic.isEmpty(), qPrintable("no mnemonic: " + text));
        const int key = mnemonic[0].toCombined();
        QVERIFY2(!taken.contains(key), qPrintable(text + " and " + taken.value(key)));
        taken[key] = text;
      };
      for (QLabel* label : page->findChildren<QLabel*>()) {
        if (!label->buddy()) continue;
        labelled << label->buddy();
        take(label->text());
      }
      for (QAbstractButton* button : page->findChildren<QAbstractButton*>())
        if (!labelled.contains(button)) take(button->text());
      QVERIFY(i == 3 || taken.size() >= 5);  // the About tab has only links
    }
    w.gui->show();
    QVERIFY(QTest::qWaitForWindowActive(w.gui));
    w.gui->tabs->setCurrentIndex(0);  // Alt+П: «&Перекодировать»
    QTest::sendKeyEvent(QTest::Click, w.gui, Qt::Key(u'П'), qs("п"), Qt::AltModifier);
    QTRY_COMPARE(w.status(), qs("Текст перекодирован из UTF-8 в UTF-8"));  // a click follows
    w.gui->tabs->setCurrentIndex(1);  // Alt+Р: «П&роверить»
    QTest::sendKeyEvent(QTest::Click, w.gui, Qt::Key(u'Р'), qs("р"), Qt::AltModifier);
    QTRY_COMPARE(w.status(), qs("Проверка завершена"));

    struct Case {
      const char* widget;
      const char* name;
    } cases[] = {{"tc_text_from", "Исходный текст"},
                 {"tc_text_to", "Результат"},
                 {"tc_button_convert", "Перекодировать"},
                 {"tc_button_repair", "Подобрать"},
                 {"tc_button_save_as", "Сохранить как..."},
                 {"fc_button_opendir", "Обзор"},
                 {"fc_button_stop", "Остановить"},
                 {"fc_search_in_subdirectories", "Искать в подкаталогах"},
                 {"fc_save_origin", "Сохранять оригинал с расширением"},
                 {"fc_button_clear", "Очистить список"}};
    for (const auto& c : cases) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w.find<QWidget>(c.widget));
      QCOMPARE(a->text(QAccessible::Name), qs(c.name));
    }
    for (auto [choice, label] : {std::pair{"tc_enc_from", "Исходная"}, {"tc_enc_to", "Конечная"}}) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w.find<QWidget>(choice));
      QStringList labels;
      for (const auto& rel : a->relations(QAccessible::Label))
        labels << rel.first->text(QAccessible::Name);
      QVERIFY2(labels.contains(qs(label)), qPrintable(labels.join(",")));
    }
  }

  void aboutLinksOpenOnTheLeftButtonOnly() {
    Window w;
    QStringList opened;
    w.gui->open_url = [&](const QString& url) { opened << url; };
    QStringList captions, links;
    for (int r = 0; r < 3; ++r) {
      captions << w.find<QLabel>(qPrintable(QString("about_caption_%1").arg(r)))->text();
      auto* link = w.find<QLabel>(qPrintable(QString("about_link_%1").arg(r)));
      QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
      links << link->text();
      QTest::mouseClick(link, Qt::RightButton);
      QTest::mouseClick(link, Qt::MiddleButton);
      QTest::mouseClick(w.find<QLabel>(qPrintable(QString("about_caption_%1").arg(r))),
                        Qt::LeftButton);
      QTest::mouseClick(link, Qt::LeftButton);
    }
    QCOMPARE(captions, QStringList({"Сайт", "Github", "Оставить отзыв"}));
    QVERIFY(links[0].startsWith("https://") && links[0].endsWith("/velmora/"));
    QVERIFY(links[2].endsWith("/feedback/?subject=Velmora v3.1.0"));
    QCOMPARE(opened, links);
    // Below the links, the licence: plain text, nothing to open.
    QCOMPARE(w.find<QLabel>("about_caption_3")->text(), qs("Лицензия"));
    auto* licence = w.find<QLabel>("about_licence");
    QVERIFY(licence->text().contains("GPL-3.0-or-later"));
    QTest::mouseClick(licence, Qt::LeftButton);
    QCOMPARE(opened, links);

    // No browser: nothing visible happens.
    w.gui->update_status("quiet");
    w.gui->open_url = [](const QString&) { throw velmora::Error("no browser"); };
    velmora::testing::CapturedStderr err;
    QTest::mouseClick(w.find<QLabel>("about_link_0"), Qt::LeftButton);
    QCOMPARE(w.status(), qs("quiet"));
  }
};

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  QApplication app(argc, argv);
  TabsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tabs_test.moc"
