/*
 * Drives the file converter and BOM remover tabs of the real window through simulated clicks, keys
 * and drops, and checks the results in the list, the status line, the settings, the log and the
 * bytes on disk. Each test builds its own Window, a fixture with a temporary directory, a Startup
 * and the Gui it builds, so tests share no state. Status messages are recorded as they are emitted
 * and passed on to an optional hook, which runs inside the emission; tests use it to press Stop,
 * drop files or close the window in the middle of a batch. A click on a work button returns only
 * when the work is over, so results are checked on the next line. A main of its own sets the
 * locale and hands the class to QTest.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <clocale>
#include <filesystem>
#include <map>

#include "support/temp_dir.h"
#include "ui/file_list_panel.h"
#include "ui/startup.h"
#include "ui/text.h"
#include "velmora/codec.h"
#include "velmora/walk.h"

using velmora::testing::BuildDir;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
using velmora::ui::FileListPanel;
using velmora::ui::Gui;
using velmora::ui::Startup;
namespace fs = std::filesystem;

namespace {

// Copies the bytes without decoding, so a path that is not valid UTF-8 survives. The drop tests
// rely on this before they percent-encode a path.
QByteArray bytes(const std::string& s) {
  return QByteArray::fromStdString(s);
}

// Decodes as UTF-8; bytes that are not valid UTF-8 become replacement characters, so the result is
// for comparing with shown text and not for opening a file. The size is passed, so a zero byte
// inside does not cut the string.
QString qs(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Names in a folder in the order the system lists them.
std::vector<std::string> listing_order(const std::string& folder) {
  // The order of readdir is up to the file system and is not sorted. Tests that compare exact
  // message sequences build their expectation from this order instead of assuming an alphabetical
  // one.
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// One running program for one test. Members are destroyed in reverse order, so dir, declared
// first, outlives startup and the files stay there while the window is torn down. The status
// connection captures this, so a Window must not be copied or moved.
struct Window {
  explicit Window(const std::string& ini = {}) {
    // The settings have to be on disk before Startup is constructed, or the window would come up
    // without them. With an empty ini no file is written and the program starts on its defaults.
    if (!ini.empty()) write_file(dir / "velmora.ini", ini);
    startup = std::make_unique<Startup>(dir / "velmora");
    gui = &startup->build_window();
    // The text is recorded before the hook runs, so a hook already finds the current message at
    // the end of messages. A hook that causes further messages is entered again from within
    // itself, which is why the hooks that act keep a flag and set it before they act.
    QObject::connect(gui, &Gui::status_shown, [this](const QString& text) {
      messages << text;
      if (on_status) on_status(text);
    });
  }
  BuildDir dir;
  std::unique_ptr<Startup> startup;
  Gui* gui;
  QStringList messages;
  std::function<void(const QString&)> on_status;

  template <typename T>
  T* find(const QString& name) {
    // Looks up by object name and type together. A wrong name or type ends the whole run through
    // qFatal with the name in the message, so callers can use the result without a null check.
    T* w = gui->findChild<T*>(name);
    if (!w) qFatal("no widget %s", qPrintable(name));
    return w;
  }
  FileListPanel* fc() { return gui->fc_panel; }
  FileListPanel* br() { return gui->br_panel; }
  // Goes through a real mouse event, so a disabled button ignores it just as it would for a user.
  // It works for push buttons only; check boxes and tool buttons are driven through find.
  void click(const QString& name) { QTest::mouseClick(find<QPushButton>(name), Qt::LeftButton); }
  void search(FileListPanel* p, const std::string& folder) {
    // The folder is set first and the old messages are dropped next, so after the click messages
    // holds the output of this search alone and can be compared as a whole.
    p->path->setText(qs(folder));
    messages.clear();
    QTest::mouseClick(p->button_search, Qt::LeftButton);
  }
  // Takes the raw text of a uri-list, so the caller decides on line ends, comments, hosts and
  // percent codes. The events go to the viewport because that is the widget of an item view that
  // receives drops. A failed QVERIFY here returns from this helper only; the test is marked as
  // failed but its caller carries on.
  void drop(FileListPanel* p, const QByteArray& uri_list) {
    auto* data = new QMimeData;
    data->setData("text/uri-list", uri_list);
    // As a file manager's drag arrives: entered, moved over the list, dropped.
    const auto actions = Qt::CopyAction | Qt::MoveAction;
    // The drag events keep only a pointer to the data, so it has to stay alive until the last of
    // the three has been sent. Each one must be accepted, since a real drag that is refused on
    // entry or move would never get to the drop.
    QDragEnterEvent enter(QPoint(5, 5), actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(p->files->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QDragMoveEvent move(QPoint(6, 6), actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(p->files->viewport(), &move);
    QVERIFY(move.isAccepted());
    QDropEvent event(QPointF(6, 6), actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(p->files->viewport(), &event);
    QVERIFY(event.isAccepted());
    // Freed before the event loop runs, so whatever the panel does after the drop has been
    // answered must work on its own copy of the paths.
    delete data;
    QCoreApplication::processEvents();  // the drop is taken once it has been answered
  }
  void select(FileListPanel* p, std::initializer_list<int> rows) {
    // The model is synced before rows are addressed by number, here and in the other helpers that
    // do so. The old selection is cleared because each row is then added with Select, which would
    // otherwise extend it; an empty list of rows leaves nothing selected.
    p->model->sync();
    p->files->clearSelection();
    for (int r : rows)
      p->files->selectionModel()->select(p->model->index(r), QItemSelectionModel::Select);
  }
  void key(FileListPanel* p, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(p->files, static_cast<Qt::Key>(key), mods);
  }
  QPoint row_centre(FileListPanel* p, int row) {
    p->model->sync();
    // visualRect gives viewport coordinates, so the point is only right for events sent to
    // files->viewport(), as both click helpers do.
    return p->files->visualRect(p->model->index(row)).center();
  }
  void click_row(FileListPanel* p, int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::mouseClick(p->files->viewport(), Qt::LeftButton, mods, row_centre(p, row));
  }
  void double_click(FileListPanel* p, int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::mouseDClick(p->files->viewport(), Qt::LeftButton, mods, row_centre(p, row));
  }
  std::string setting(const char* section, const char* key) {
    // Reads the configuration in memory, not the file. What reached the disk has to be checked by
    // reading velmora.ini.
    return startup->config[section].get(key);
  }
  QString status() { return gui->statusbar->text(); }
  QString source_text() {
    // toRawText keeps characters such as the no-break space, which toPlainText would turn into an
    // ordinary space and so hide a decoding error. The price is that paragraphs are split by
    // U+2029, which is turned back into a newline here.
    return gui->tc_text_from->document()->toRawText().replace(QChar::ParagraphSeparator, '\n');
  }
  bool at_rest(FileListPanel* p) {
    // All three must hold: the panel's own flag and the two buttons that show it. A search that
    // ended without restoring a button would pass on the flag alone.
    return !p->working && !p->button_stop->isEnabled() && p->button_search->isEnabled();
  }
  // Each listed path with its verdict, as a screen reader gets them: the item's
  // name is the path, its description the verdict; on screen the item shows both.
  std::map<std::string, QString> verdicts(FileListPanel* p) {
    p->model->sync();
    // Keyed by path and therefore sorted, so comparisons do not depend on the order in which the
    // system listed the files.
    std::map<std::string, QString> out;
    // Read afresh: without a screen reader (offscreen) the view does not tell the
    // accessibility layer of removed rows, so items read earlier would be stale.
    QAccessible::deleteAccessibleInterface(
        QAccessible::uniqueId(QAccessible::queryAccessibleInterface(p->files)));
    // Queried again after the deletion above, which makes Qt build a new interface with the rows
    // of this moment.
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(p->files);
    if (list->childCount() != static_cast<int>(p->model->size())) qFatal("rows and items differ");
    for (int row = 0; row < list->childCount(); ++row) {
      const QString name = list->child(row)->text(QAccessible::Name);
      const QString verdict = list->child(row)->text(QAccessible::Description);
      const QString shown = p->model->index(row).data().toString();
      // Checks that the three views of a row agree before its verdict is used: the accessible name
      // must equal the model's text, and the shown text must be the name alone or the name, a dash
      // and the verdict. For a name a.txt and the verdict «UTF-8, не текст» the row must read
      // «a.txt — UTF-8, не текст».
      if (name != p->model->at(row)->text ||
          shown != (verdict.isEmpty() ? name : name + " — " + verdict))
        qFatal("item %d shows %s", row, qPrintable(shown));
      // The key is the path in bytes and not the shown name, because a name in windows-1251 cannot
      // be recovered from its decoded text.
      out[p->model->at(row)->path] = verdict;
    }
    return out;
  }
  QString summary(FileListPanel* p) {
    // isVisibleTo asks whether the label would show if the window did, since many tests never show
    // the window; isVisible would be false in all of those. A hidden summary reads as an empty
    // string.
    return p->summary->isVisibleTo(gui) ? p->summary->text() : QString();
  }
};

// Every file of a folder tree (links as links) with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const std::string& d) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(d)) {
    // The link test has to come first, because is_regular_file follows links and would record the
    // target's content under the link's path. Links get an empty time, which the comparison in the
    // tree test takes as "time not checked". Folders and FIFOs are not recorded, and the iterator
    // does not descend into linked folders.
    if (e.is_symlink())
      out[e.path()] = {"-> " + fs::read_symlink(e.path()).string(), {}};
    else if (e.is_regular_file())
      out[e.path()] = {read_file(e.path()), fs::last_write_time(e.path())};
  }
  return out;
}

// Text in a charset's bytes.
std::string in(const char* charset, const std::string& utf8) {
  // Gives test data the same encoder the program has: in("windows-1251", "Привет\n") is the six
  // bytes of cp1251_privet and a newline.
  velmora::codec::Bytes out;
  velmora::codec::make_encoder(charset)->encode(utf8, out, true);
  return std::string(out.view());
}

// Not valid UTF-8, since the first byte opens a two-byte sequence that the second does not
// continue. It therefore serves both as content that needs conversion and as a file name that
// cannot be decoded.
const std::string cp1251_privet = "\xCF\xF0\xE8\xE2\xE5\xF2";  // «Привет»

}  // namespace

// QTest runs the private slots as tests in the order they are declared, so a new test only has to
// be added among them. Helpers that must not run as tests belong in Window or in the namespace
// above.
class FileTabsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QTest::qWait(0); }

  void controlsReadTheirSettingsAndWriteEveryChange() {
    // Two spellings of a boolean are mixed on purpose: "TRUE" turns its box on, while "yes" is not
    // taken as true and leaves its box clear. The checks below depend on both readings.
    std::string ini =
        "[files_converter]\nsearch_in_subdirectories = yes\nenc_from = mac-cyrillic\n"
        "origin_ext = .bak\nsave_origin = TRUE\npath = /start\n[bom_remover]\nmask = *.md\n";
    std::string saved;
    {
      Window w(ini);
      QCOMPARE(w.gui->tabs->currentIndex(), 1);
      QVERIFY(!w.find<QCheckBox>("fc_search_in_subdirectories")->isChecked());
      QVERIFY(w.find<QCheckBox>("fc_save_origin")->isChecked());
      QVERIFY(w.find<QCheckBox>("fc_skip_lossy")->isChecked());  // on by default
      auto* enc_from = w.find<QToolButton>("fc_enc_from");
      QCOMPARE(enc_from->text(), QString("mac-cyrillic"));  // shown although not offered
      // The menu has no entry for mac-cyrillic, so none may be ticked; a tick would claim a choice
      // other than the one in use.
      for (QAction* a : enc_from->menu()->actions()) QVERIFY(!a->isChecked());
      QCOMPARE(w.find<QComboBox>("fc_origin_ext")->currentText(), QString(".bak"));
      QCOMPARE(w.br()->mask->text(), QString("*.md"));
      for (const char* name : {"fc_button_stop", "br_button_stop"})
        QVERIFY(!w.find<QPushButton>(name)->isEnabled());
      QCOMPARE(w.startup->config.to_string(),
               w.startup->init_config);  // building stored nothing new

      QString asked;
      // Replacing the callback keeps a modal folder dialog from opening and blocking the run. It
      // also shows that the dialog would start in the current path.
      w.gui->choose_folder = [&](const QString& start) {
        asked = start;
        return QString("/chosen");
      };
      w.click("fc_button_opendir");
      QCOMPARE(asked, QString("/start"));
      QCOMPARE(w.setting("files_converter", "path"), std::string("/chosen"));
      // An empty answer stands for a cancelled dialog and must leave the earlier path in place.
      w.gui->choose_folder = [](const QString&) { return QString(); };
      w.click("fc_button_opendir");
      QCOMPARE(w.fc()->path->text(), QString("/chosen"));

      w.fc()->mask->clear();
      QTest::keyClicks(w.fc()->mask, "*.log");
      QCOMPARE(w.setting("files_converter", "mask"), std::string("*.log"));
      // The box started clear because of "yes", so one click turns it on and the stored word
      // becomes "True". In the same way "TRUE" for save_origin becomes "False" with its click.
      // Values are written with a capital letter whatever the spelling read.
      w.find<QCheckBox>("fc_search_in_subdirectories")->click();
      QCOMPARE(w.setting("files_converter", "search_in_subdirectories"), std::string("True"));
      w.find<QCheckBox>("fc_save_origin")->click();
      QCOMPARE(w.setting("files_converter", "save_origin"), std::string("False"));
      w.find<QCheckBox>("fc_skip_lossy")->click();
      QCOMPARE(w.setting("files_converter", "skip_lossy"), std::string("False"));
      for (QAction* a : w.find<QToolButton>("fc_enc_to")->menu()->actions())
        if (a->text() == "koi8-r") a->trigger();
      QCOMPARE(w.setting("files_converter", "enc_to"), std::string("koi8-r"));
      w.find<QComboBox>("fc_origin_ext")->setCurrentIndex(3);
      QCOMPARE(w.setting("files_converter", "origin_ext"), std::string(".orig"));
      // An empty extension is a value of its own: it is stored as empty and must still be empty
      // after the restart below, not replaced by a default.
      w.find<QComboBox>("fc_origin_ext")->setEditText("");
      QCOMPARE(w.setting("files_converter", "origin_ext"), std::string(""));
      QTest::keyClicks(w.br()->path, "/b");
      // The typed characters join whatever path was there at the start, so the whole text is taken
      // as the expectation instead of "/b".
      const QString br_path = w.br()->path->text();
      QVERIFY(w.gui->close());
      saved = read_file(w.dir / "velmora.ini");
      // The next start shows what was left.
      w.startup = std::make_unique<Startup>(w.dir / "velmora");
      // The checks go through again from here on: w.gui still points at the first window, and the
      // second one is not connected to w.messages.
      Gui& again = w.startup->build_window();
      QCOMPARE(again.fc_panel->path->text(), QString("/chosen"));
      QCOMPARE(again.fc_panel->mask->text(), QString("*.log"));
      QCOMPARE(again.findChild<QToolButton*>("fc_enc_to")->text(), QString("koi8-r"));
      QVERIFY(again.findChild<QCheckBox*>("fc_search_in_subdirectories")->isChecked());
      QVERIFY(!again.findChild<QCheckBox*>("fc_skip_lossy")->isChecked());
      QCOMPARE(again.findChild<QComboBox*>("fc_origin_ext")->currentText(), QString());
      QCOMPARE(again.br_panel->path->text(), br_path);
    }
    QVERIFY(saved.find("save_origin = False") != std::string::npos);
    QVERIFY(saved.find("skip_lossy = False") != std::string::npos);
  }

  void screenReadersFindEveryControlByItsLabel() {
    Window w;
    struct Case {
      const char* widget;
      const char* name;  // what a screen reader announces for it
    } cases[] = {{"fc_path", "Путь поиска"},
                 {"fc_mask", "Маска"},
                 {"br_path", "Путь поиска"},
                 {"br_mask", "Маска"},
                 {"fc_files", "Файлы"},
                 {"br_files", "Файлы"},
                 {"fc_button_recode", "Перекодировать"},
                 {"fc_button_check", "Проверить"},
                 {"fc_skip_lossy", "Не изменять файлы с потерями"},
                 {"br_button_recode", "Убрать BOM"},
                 {"br_button_check", "Проверить"}};
    for (const auto& c : cases) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w.find<QWidget>(c.widget));
      QCOMPARE(a->text(QAccessible::Name), QString(c.name));
    }
    // An editable combo box hands the keyboard focus to its line edit, so the label has to be
    // found on that inner widget as well.
    auto* ext = w.find<QComboBox>("fc_origin_ext");
    QCOMPARE(QAccessible::queryAccessibleInterface(ext->lineEdit())->text(QAccessible::Name),
             QString("Расширение"));
    // The choices read their value; their label is a relation.
    for (auto [choice, label] :
         {std::pair{"fc_enc_from", "Исходная кодировка"}, std::pair{"fc_enc_to", "Конечная"}}) {
      // The accessible name of these buttons is taken up by the chosen charset, so the label is
      // looked for among the related interfaces; each relation is a pair with the related
      // interface first.
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w.find<QWidget>(choice));
      QStringList labels;
      for (const auto& rel : a->relations(QAccessible::Label))
        labels << rel.first->text(QAccessible::Name);
      QVERIFY2(labels.contains(label), qPrintable(labels.join(",")));
    }
  }

  void theWalkSearchesSubFoldersFirstAndSkipsWhatItListedBefore() {
    Window w;
    std::string a = w.dir / "a";
    fs::create_directories(a + "/b");
    fs::create_directories(a + "/c");
    write_file(a + "/x.txt", "x");
    write_file(a + "/b/y.txt", "y");
    write_file(a + "/c/z.txt", "z");
    write_file(a + "/c/skip.md", "-");
    ::symlink("nowhere", (a + "/broken.txt").c_str());           // listed: it fails visibly later
    ::symlink((a + "/b").c_str(), (a + "/linked.txt").c_str());  // a link to a folder: neither
    ::mkfifo((a + "/b/pipe.txt").c_str(), 0600);                 // a FIFO could hang a reader
    w.fc()->mask->setText("*.txt");

    // Sub-folders come first, each with its search line and its file, and the folder itself comes
    // last with its own files. Both groups keep the order of listing_order. The linked folder, the
    // FIFO and skip.md are left out, so a message about any of them breaks the comparison. The
    // four files added are y.txt, z.txt, x.txt and broken.txt.
    QStringList expected;
    std::vector<std::string> subs, own;
    for (const auto& n : listing_order(a)) {
      if (n == "b" || n == "c") subs.push_back(n);
      if (n == "x.txt" || n == "broken.txt") own.push_back(n);
    }
    for (const auto& s : subs) {
      expected << qs("Поиск в " + a + "/" + s);
      expected << qs("Добавлен файл: " + a + "/" + s + (s == "b" ? "/y.txt" : "/z.txt"));
    }
    expected << qs("Поиск в " + a + "/");
    for (const auto& n : own) expected << qs("Добавлен файл: " + a + "/" + n);
    expected << "Добавлено файлов: 4";

    w.search(w.fc(), a + "/");  // a trailing separator is not doubled
    QCOMPARE(w.messages, expected);
    QVERIFY(w.at_rest(w.fc()));

    // The second search meets the same four files and reports each as skipped. The list must still
    // hold four entries, not eight.
    w.search(w.fc(), a + "/");
    QCOMPARE(w.messages.filter("Пропущен файл").size(), 4);
    QCOMPARE(w.messages.last(), QString("Добавлено файлов: 0"));
    QCOMPARE(w.fc()->paths().size(), 4u);
  }

  void withoutSubFoldersTheOneFolderIsListed() {
    Window w("[files_converter]\nsearch_in_subdirectories = False\n");
    std::string f = w.dir / "f";
    fs::create_directories(f + "/s");
    write_file(f + "/s/deep.txt", "");
    write_file(f + "/a.txt", "");
    // Differs from the mask only in case. The mask is case-sensitive, so this file must not be
    // listed.
    write_file(f + "/b.TXT", "");
    ::symlink((f + "/a.txt").c_str(), (f + "/link.txt").c_str());
    ::symlink("nowhere", (f + "/broken.txt").c_str());
    w.fc()->mask->setText("*.txt");
    // Started by Return in the mask entry, as a user would.
    w.fc()->path->setText(qs(f));
    w.messages.clear();
    QTest::keyClick(w.fc()->mask, Qt::Key_Return);
    QStringList expected;
    for (const auto& n : listing_order(f)) {
      // Without sub-folders the search line comes once per entry of the folder, matching or not.
      // The five entries s, a.txt, b.TXT, link.txt and broken.txt give five such lines, with two
      // additions between them. The broken link is not added here, unlike in the walk through
      // sub-folders.
      expected << qs("Поиск в " + f);
      if (n == "a.txt" || n == "link.txt") expected << qs("Добавлен файл: " + f + "/" + n);
    }
    expected << "Добавлено файлов: 2";
    QCOMPARE(w.messages, expected);

    // An empty folder, a missing one, an empty path and a file in place of a folder all end the
    // same way: no search line, no error, just a count of zero and controls back at rest.
    struct Case {
      std::string folder;
    } nothing[] = {{w.dir / "f/s/empty"}, {w.dir / "missing"}, {""}, {w.dir / "f/a.txt"}};
    fs::create_directories(w.dir / "f/s/empty");
    for (const auto& c : nothing) {
      w.search(w.fc(), c.folder);
      QCOMPARE(w.messages, QStringList{"Добавлено файлов: 0"});
      QVERIFY(w.at_rest(w.fc()));
    }
  }

  void masksAreOneShellPatternMatchedAgainstTheName() {
    struct Case {
      const char* mask;
      const char* name;
      // The less obvious rules: an empty mask matches every name, "*" also takes names with a
      // leading dot, "?" takes one character even if it is two bytes long, an unclosed "[" stands
      // for itself, and a backslash or a comma has no special meaning. "*ab" against "aab" needs a
      // second try: a star that takes nothing fails at the second letter, one that takes "a"
      // succeeds.
      bool match;
    } cases[] = {
        {"", "anything", true},        {"*", ".hidden", true},
        {"*.txt", "a.txt", true},      {"*.txt", "A.TXT", false},
        {"?.txt", "ж.txt", true},      {"[ab].txt", "b.txt", true},
        {"[!a].txt", "a.txt", false},  {"[a-c].txt", "c.txt", true},
        {"[abc", "[abc", true},        {"[abc", "a", false},
        {"*/*", "a", false},           {"*.txt,*.md", "a.md", false},
        {"a\\b", "a\\b", true},        {"a*b*c", "aXbYbc", true},
        {"*ab", "aab", true},          {"a*", "ba", false},
        {"*.txt", "a.txt.bak", false}, {"*.txt", "\xCF\xF0.txt", true},
    };
    for (const auto& c : cases) QVERIFY2(velmora::mask_matches(c.mask, c.name) == c.match, c.mask);

    // A name in windows-1251 bytes is found, listed and kept byte for byte.
    Window w;
    std::string odd = w.dir / ("d/" + cp1251_privet + ".txt");
    fs::create_directories(w.dir / "d");
    write_file(odd, cp1251_privet);
    w.fc()->mask->setText("*.txt");
    w.search(w.fc(), w.dir / "d");
    QCOMPARE(w.fc()->paths(), std::vector<std::string>{odd});
  }

  void aStopEndsTheSearchAfterTheFolderInProgress() {
    Window w;
    for (int i = 0; i < 5; ++i) {
      fs::create_directories(w.dir / ("t/" + std::to_string(i)));
      write_file(w.dir / ("t/" + std::to_string(i) + "/f.txt"), "");
    }
    w.fc()->mask->setText("*.txt");
    bool clicked = false;
    // The stop is pressed during the first search line, before that folder's file is added. The
    // folder in progress is still finished, so one of the five files is listed and three messages
    // come out.
    w.on_status = [&](const QString& text) {
      if (!clicked && text.startsWith("Поиск в")) {
        clicked = true;
        QVERIFY(w.fc()->button_stop->isEnabled());
        QTest::mouseClick(w.fc()->button_stop, Qt::LeftButton);
      }
    };
    w.search(w.fc(), w.dir / "t");
    QCOMPARE(w.fc()->paths().size(), 1u);
    QCOMPARE(w.messages.size(), 3);  // the folder, its file, the count
    QCOMPARE(w.messages.last(), QString("Добавлено файлов: 1"));
    QVERIFY(w.at_rest(w.fc()));
  }

  void theBatchConvertsKeepsBackupsAndLeavesTheFailedListed() {
    Window w;
    fs::create_directories(w.dir / "d");
    for (const char* n : {"1.txt", "2.txt", "3.txt", "gone.txt"})
      write_file(w.dir / (std::string("d/") + n), cp1251_privet);
    w.fc()->mask->setText("*.txt");
    w.search(w.fc(), w.dir / "d");
    // Removed after it was listed, so the batch meets a path that no longer exists and has one
    // certain failure.
    fs::remove(w.dir / "d/gone.txt");
    // Edits while the batch runs: the entry after the first is deleted, a dropped
    // file joins the same batch.
    write_file(w.dir / "late.txt", cp1251_privet);
    std::vector<std::string> order = w.fc()->paths();
    // The entry to delete must not be the first, which is already being converted when the hook
    // runs, nor gone.txt, whose failure is checked below. If the second entry is gone.txt the
    // third is taken.
    int victim = order[1].ends_with("gone.txt") ? 2 : 1;
    bool edited = false;
    w.on_status = [&](const QString& text) {
      if (edited || !text.startsWith("Обработка файла: ")) return;
      // Set before the edits, because deleting and dropping emit status messages of their own and
      // enter this hook again.
      edited = true;
      QVERIFY(!w.find<QPushButton>("fc_button_recode")->isEnabled());
      w.select(w.fc(), {victim});
      w.key(w.fc(), Qt::Key_Delete);
      w.drop(w.fc(), QByteArray("file://") + bytes(w.dir / "late.txt").toPercentEncoding("/"));
    };
    w.messages.clear();
    w.click("fc_button_recode");
    QCOMPARE(w.status(),
             QString("При обработке файлов возникли ошибки, обратитесь к логу для подробностей"));
    QCOMPARE(w.fc()->paths(), std::vector<std::string>{w.dir / "d/gone.txt"});
    std::string skipped = order[victim];
    for (const auto& p : order) {
      if (p == skipped || p.ends_with("gone.txt")) continue;
      QCOMPARE(read_file(p), std::string("Привет"));
      QCOMPARE(read_file(p + "~"), cp1251_privet);
    }
    // The entry deleted while the batch ran must not be touched, although it was listed when the
    // batch began.
    QCOMPARE(read_file(skipped), cp1251_privet);
    QCOMPARE(read_file(w.dir / "late.txt"), std::string("Привет"));
    std::string log = read_file(w.dir / "velmora.log");
    // One line for each file that was processed: the two left of the three numbered files,
    // gone.txt, and late.txt, which joined by the drop. The deleted entry leaves no line.
    QCOMPARE(static_cast<int>(std::count(log.begin(), log.end(), '\n')), 4);
    QVERIFY(log.find("gone.txt\tfail") != std::string::npos);
    QVERIFY(w.at_rest(w.fc()));

    w.click("fc_button_clear");
    QCOMPARE(w.status(), QString("Список очищен"));
    // A batch over an empty list is no error: it ends at once with the ordinary closing message.
    w.click("fc_button_recode");
    QCOMPARE(w.status(), QString("Обработка завершена"));
  }

  // The engine reports a small file once its group is on disk: an entry leaves the
  // list only then, and a stop ends the batch with every file it took finished.
  void anEntryLeavesTheListOnlyWhenItsFileIsConvertedAndAStopFinishesWhatWasTaken() {
    Window w;
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
      paths.push_back(w.dir / ("f" + std::to_string(i) + ".txt"));
      write_file(paths.back(), cp1251_privet + std::to_string(i));
      w.fc()->model->append(paths.back());
    }
    w.find<QCheckBox>("fc_save_origin")->setChecked(true);
    w.find<QComboBox>("fc_origin_ext")->setEditText("~");
    int started = 0;
    w.on_status = [&](const QString& text) {
      // Runs at every status message. A path that is no longer in the list must already have its
      // converted text and its backup on disk; one that left too early would fail here, while a
      // check after the batch could not tell.
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if (w.fc()->model->contains(paths[i])) continue;
        QCOMPARE(read_file(paths[i]), "Привет" + std::to_string(i));
        QCOMPARE(read_file(paths[i] + "~"), cp1251_privet + std::to_string(i));
      }
      // Pressed as the fourth file starts. That file was taken and has to be finished, so files 0
      // to 3 are converted and 4 and 5 stay listed, unchanged and without a backup.
      if (text.startsWith("Обработка файла: ") && ++started == 4) w.click("fc_button_stop");
    };
    w.click("fc_button_recode");
    QCOMPARE(w.status(), QString("Обработка завершена"));
    QCOMPARE(w.fc()->paths(), (std::vector<std::string>{paths[4], paths[5]}));
    for (int i = 0; i < 4; ++i) QCOMPARE(read_file(paths[i]), "Привет" + std::to_string(i));
    for (int i = 4; i < 6; ++i) {
      QCOMPARE(read_file(paths[i]), cp1251_privet + std::to_string(i));
      QVERIFY(!fs::exists(paths[i] + "~"));
    }
    // The journal must not outlive a batch that ended in order, even one ended by a stop.
    QVERIFY(!fs::exists(w.dir / "velmora.journal"));
  }

  // The tree of files that plain use has harmed, converted twice from the window
  // (the BOM tab first, then the files tab with backups): each file is converted
  // right or left byte for byte as it was, with its reason beside it in the list.
  void aTreeConvertedTwiceLosesNoByte() {
    Window w;
    const std::string d = w.dir / "d";
    fs::create_directories(d + "/sub");
    const std::string privet = in("windows-1251", "Привет\n");
    const std::string odd_name = cp1251_privet + ".txt";  // a name in windows-1251 bytes
    // The contents with zero bytes need an explicit length, or the string would end at the first
    // one: pic.txt has 8 + 4 + 4 = 16 bytes, bom_bin.txt 3 + 4 + 5 = 12. The file old.txt~
    // occupies the usual backup name of old.txt, so its conversion has to find another.
    const std::pair<std::string, std::string> files[] = {
        {"ascii.txt", "plain text\n"},
        {"utf8.txt", "Привет, мир\n"},
        {"pic.txt", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
        {"bom_bin.txt", std::string("\xEF\xBB\xBF\0\0\x01\x02 data", 12)},
        {"bom_1251.txt", "\xEF\xBB\xBF" + privet},
        {"lossy.txt", "€ — « » ґ № 😀\n"},
        {"old.txt", privet},
        {"old.txt~", "an earlier backup"},
        {odd_name, privet},
        {"sub/target.txt", privet},
    };
    for (const auto& [name, content] : files) write_file(d + "/" + name, content);
    ::symlink((d + "/sub/target.txt").c_str(), (d + "/link.txt").c_str());
    ::link((d + "/sub/target.txt").c_str(), (d + "/hard.txt").c_str());
    // All times are moved a day back, so a file that is rewritten, even with the same bytes, shows
    // up by a newer time. Links are passed over because setting their time would act on the
    // target.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto& [path, entry] : snapshot(d))
      if (!entry.first.starts_with("-> ")) fs::last_write_time(path, old_time);
    const auto original = snapshot(d);
    const QString utf8_left = "windows-1251, уже в UTF-8", binary_left = "windows-1251, не текст";

    // The BOM tab lists the two files that begin with the mark. Its check writes
    // nothing; its batch drops exactly the three bytes, and leaves the binary file.
    w.search(w.br(), d);
    QCOMPARE(w.verdicts(w.br()),
             (std::map<std::string, QString>{{d + "/bom_1251.txt", ""}, {d + "/bom_bin.txt", ""}}));
    w.click("br_button_check");
    QCOMPARE(snapshot(d), original);
    QCOMPARE(w.verdicts(w.br()),
             (std::map<std::string, QString>{{d + "/bom_1251.txt", "UTF-8, BOM будет убран"},
                                             {d + "/bom_bin.txt", "UTF-8, не текст"}}));
    // The first run strips bom_1251.txt, which then no longer begins with the mark. The second
    // search can therefore add nothing, and the binary file is left alone in the list both times.
    for (int run = 0; run < 2; ++run) {
      w.search(w.br(), d);
      w.click("br_button_recode");
      QCOMPARE(w.verdicts(w.br()),
               (std::map<std::string, QString>{{d + "/bom_bin.txt", "UTF-8, не текст"}}));
      QVERIFY(w.status().startsWith("При обработке файлов возникли ошибки"));
    }
    QCOMPARE(read_file(d + "/bom_1251.txt"), privet);
    QCOMPARE(snapshot(d)[d + "/bom_bin.txt"], original.at(d + "/bom_bin.txt"));
    const auto before_files_tab = snapshot(d);

    // The check of the files tab writes nothing and tells each file's verdict; the
    // file behind three paths would be converted through the first of them only.
    w.search(w.fc(), d);
    w.click("fc_button_check");
    QCOMPARE(w.status(), QString("Проверка завершена"));
    QCOMPARE(snapshot(d), before_files_tab);
    auto seen = w.verdicts(w.fc());
    const QString convert = "windows-1251, будет перекодирован";
    const QString again = "windows-1251, без изменений: этот файл уже встречен в списке";
    // Three paths lead to one file, and which of them comes first depends on the order of the
    // listing. The test only requires that exactly one is to be converted and the other two are
    // named as met already. They are then taken out of seen, so that the rest compares as a fixed
    // map.
    int first_reach = 0;
    for (const char* link : {"sub/target.txt", "link.txt", "hard.txt"}) {
      const QString v = seen[d + "/" + link];
      QVERIFY2(v == convert || v == again, qPrintable(v));
      first_reach += v == convert;
      seen.erase(d + "/" + link);
    }
    QCOMPARE(first_reach, 1);
    QCOMPARE(seen,
             (std::map<std::string, QString>{{d + "/ascii.txt", "windows-1251, без изменений"},
                                             {d + "/utf8.txt", utf8_left},
                                             {d + "/pic.txt", binary_left},
                                             {d + "/bom_bin.txt", binary_left},
                                             {d + "/bom_1251.txt", convert},
                                             {d + "/lossy.txt", utf8_left},
                                             {d + "/old.txt", convert},
                                             {d + "/" + odd_name, convert}}));
    // The eleven entries add up: to convert are bom_1251.txt, old.txt, the oddly named file and
    // one path to the shared file; unchanged are ascii.txt and the other two paths; left are
    // utf8.txt, pic.txt, bom_bin.txt and lossy.txt.
    QCOMPARE(w.summary(w.fc()),
             QString("Будет перекодировано: 4 · без изменений: 3 · будет оставлено: 4"));

    // Two batches: the first converts, the second finds everything in UTF-8 already.
    const std::vector<std::string> converted = {"bom_1251.txt", "old.txt", odd_name,
                                                "sub/target.txt"};
    std::map<std::string, QString> left = {{d + "/utf8.txt", utf8_left},
                                           {d + "/pic.txt", binary_left},
                                           {d + "/bom_bin.txt", binary_left},
                                           {d + "/lossy.txt", utf8_left}};
    w.click("fc_button_recode");
    QCOMPARE(w.verdicts(w.fc()), left);
    QCOMPARE(w.summary(w.fc()), QString("Перекодировано: 4 · без изменений: 3 · оставлено: 4"));
    // The second search lists the converted files again, now in UTF-8, so each is left with that
    // verdict. The two other paths to the shared file get it as well, instead of being named as
    // repeats.
    for (const auto& name : converted) left[d + "/" + name] = utf8_left;
    for (const char* name : {"link.txt", "hard.txt"}) left[d + "/" + name] = utf8_left;
    w.search(w.fc(), d);
    w.click("fc_button_recode");
    QCOMPARE(w.verdicts(w.fc()), left);
    QVERIFY(w.status().startsWith("При обработке файлов возникли ошибки"));

    // Every file is converted right or untouched; every first backup is the
    // original; the earlier backup stays; no other file appeared.
    auto after = snapshot(d);
    auto expected = before_files_tab;
    for (const auto& name : converted) {
      const std::string path = d + "/" + name;
      // old.txt~ was taken: the new backup has the next free name.
      expected[name == "old.txt" ? path + ".1~" : path + "~"] = {privet, {}};
      expected[path] = {"Привет\n", {}};
    }
    // hard.txt shares its inode with sub/target.txt, so it must show the new text although it was
    // not converted by itself. This holds only while the file is rewritten in place; replacing it
    // by a rename would leave the old bytes behind this name.
    expected[d + "/hard.txt"] = {"Привет\n", {}};
    for (auto& [path, entry] : after) {
      auto it = expected.find(path);
      QVERIFY2(it != expected.end(), path.c_str());
      QVERIFY2(entry.first == it->second.first, path.c_str());
      // What was not converted was not rewritten either.
      if (it->second.second != fs::file_time_type{})
        QVERIFY2(entry.second == it->second.second, path.c_str());
    }
    // The loop shows that every file found was expected; equal sizes show that none of the
    // expected ones is missing.
    QCOMPARE(after.size(), expected.size());
  }

  // UTF-8 to koi8-r: a file that would lose characters stays as it was, with the
  // count beside it, until the check box is cleared.
  void lossyFilesAreLeftUntilTheBoxIsCleared() {
    Window w("[files_converter]\nenc_from = UTF-8\nenc_to = koi8-r\n");
    const std::string d = w.dir / "d";
    fs::create_directories(d);
    // Seven of these characters have no place in koi8-r: the euro sign, the dash, both quotation
    // marks, ґ, № and the emoji. The verdict counts characters, not bytes, so the four-byte emoji
    // counts once.
    const std::string lossy = "€ — « » ґ № 😀 Привет\n";
    write_file(d + "/lossy.txt", lossy);
    write_file(d + "/plain.txt", "Привет\n");
    w.search(w.fc(), d);
    w.click("fc_button_check");
    QCOMPARE(w.verdicts(w.fc()),
             (std::map<std::string, QString>{{d + "/lossy.txt", "UTF-8, потери: 7"},
                                             {d + "/plain.txt", "UTF-8, будет перекодирован"}}));
    w.click("fc_button_recode");
    QCOMPARE(w.verdicts(w.fc()),
             (std::map<std::string, QString>{{d + "/lossy.txt", "UTF-8, потери: 7"}}));
    QCOMPARE(read_file(d + "/lossy.txt"), lossy);
    QVERIFY(!fs::exists(d + "/lossy.txt~"));
    QCOMPARE(read_file(d + "/plain.txt"), in("koi8-r", "Привет\n"));
    // The tooltip gives the engine's whole reason.
    QVERIFY(w.fc()->model->index(0).data(Qt::ToolTipRole).toString().contains("заменены символы"));

    w.find<QCheckBox>("fc_skip_lossy")->click();
    QCOMPARE(w.setting("files_converter", "skip_lossy"), std::string("False"));
    w.click("fc_button_check");
    QCOMPARE(w.verdicts(w.fc()), (std::map<std::string, QString>{
                                     {d + "/lossy.txt", "UTF-8, будет перекодирован, потери: 7"}}));
    w.click("fc_button_recode");
    QCOMPARE(w.status(), QString("Обработка завершена"));
    QVERIFY(w.fc()->paths().empty());
    // Each lost character becomes one question mark and the spaces between them stay, which gives
    // seven pairs before the word that koi8-r can hold. The original text remains in the backup.
    QCOMPARE(read_file(d + "/lossy.txt"), "? ? ? ? ? ? ? " + in("koi8-r", "Привет\n"));
    QCOMPARE(read_file(d + "/lossy.txt~"), lossy);
    QVERIFY(read_file(w.dir / "velmora.log").find("Заменено символов: 7") != std::string::npos);
  }

  void theAutoSourceConvertsEachFileFromItsOwnCharsetOnce() {
    Window w;
    const std::string text = "Съешь же ещё этих мягких французских булок, да выпей чаю.\n";
    // Hides the function of the same name above and always encodes the one text, so that each file
    // below differs in its charset only.
    auto in = [&](const char* charset) {
      velmora::codec::Bytes out;
      velmora::codec::make_encoder(charset)->encode(text, out, true);
      return std::string(out.view());
    };
    fs::create_directories(w.dir / "d");
    const std::string d = w.dir / "d";
    const std::pair<const char*, std::string> files[] = {
        {"cp1251.txt", in("windows-1251")},
        {"koi8.txt", in("koi8-r")},
        {"utf8.txt", text},
        {"ascii.txt", "plain text\n"},
        {"image.txt", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}};
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto& [name, content] : files) {
      write_file(d + "/" + name, content);
      fs::last_write_time(d + "/" + name, old_time);
    }
    for (QAction* a : w.find<QToolButton>("fc_enc_from")->menu()->actions())
      if (a->text() == QString("Автоопределение")) a->trigger();
    QCOMPARE(w.find<QToolButton>("fc_enc_from")->text(), QString("Автоопределение"));
    QCOMPARE(w.setting("files_converter", "enc_from"), std::string("Автоопределение"));
    // The automatic choice stands apart from the charsets: it is followed by a separator at index
    // 1.
    QVERIFY(w.find<QToolButton>("fc_enc_from")->menu()->actions()[1]->isSeparator());
    for (QAction* a : w.find<QToolButton>("fc_enc_to")->menu()->actions())
      if (a->text() == QString("UTF-8")) a->trigger();
    w.search(w.fc(), d);
    w.click("fc_button_recode");

    // With the automatic source, text that is already in UTF-8 or plain ASCII counts as done and
    // leaves the list. Only the image, which has no charset to be found, stays.
    QCOMPARE(w.fc()->paths(), std::vector<std::string>{d + "/image.txt"});
    QVERIFY(w.status().startsWith("При обработке файлов возникли ошибки"));
    for (const auto& [name, content] : files) {
      const std::string path = d + "/" + name;
      // True for cp1251.txt and koi8.txt alone: utf8.txt equals the text already, and the other
      // two are excluded by name. The names are wrapped in std::string because comparing two const
      // char* would compare addresses.
      bool converted =
          content != text && name != std::string("ascii.txt") && name != std::string("image.txt");
      QCOMPARE(read_file(path), converted ? text : content);
      // The old time must survive exactly where nothing was converted, so a file rewritten with
      // the same bytes fails here too.
      QCOMPARE(fs::last_write_time(path) == old_time, !converted);
    }
    // Opening the file that stayed listed fails like its conversion; another is
    // read with the charset found in it, which the status line names.
    w.double_click(w.fc(), 0);
    QCOMPARE(w.status(), QString("Ошибка: Файл не похож на текст"));
    write_file(d + "/late.txt", in("koi8-r"));
    // The converted files are listed again beside late.txt in the order of the system, so its row
    // has to be looked up.
    w.search(w.fc(), d);
    const auto listed = w.fc()->paths();
    w.double_click(w.fc(),
                   static_cast<int>(std::find(listed.begin(), listed.end(), d + "/late.txt") -
                                    listed.begin()));
    QCOMPARE(w.status(), qs("Открыт файл " + d + "/late.txt в кодировке koi8-r"));
    QCOMPARE(w.source_text(), qs(text));
    std::string log = read_file(w.dir / "velmora.log");
    for (const char* record : {"windows-1251 → UTF-8\t", "koi8-r → UTF-8\t", "UTF-8 → UTF-8\t",
                               "ASCII → UTF-8\t", "image.txt\tfail\tФайл не похож на текст"})
      QVERIFY2(log.find(record) != std::string::npos, record);
  }

  void aBatchWhereEveryFileFailsLeavesTheListAsItWas() {
    // No charset has this name, so every file fails before it is changed. The list must keep its
    // entries and also their order, since the vectors are compared as they are.
    Window w("[files_converter]\nenc_from = koi9\n");
    fs::create_directories(w.dir / "d");
    write_file(w.dir / "d/a.txt", "a");
    write_file(w.dir / "d/b.txt", "b");
    w.search(w.fc(), w.dir / "d");
    std::vector<std::string> before = w.fc()->paths();
    w.click("fc_button_recode");
    QCOMPARE(w.fc()->paths(), before);
    QVERIFY(w.status().startsWith("При обработке файлов возникли ошибки"));
    QCOMPARE(read_file(w.dir / "d/a.txt"), std::string("a"));
  }

  void theBomTabListsOnlyFilesThatBeginWithTheMarkAndStripsIt() {
    Window w;
    std::string d = w.dir / "d";
    fs::create_directories(d);
    write_file(d + "/only.txt", "\xEF\xBB\xBF");
    write_file(d + "/text.txt", "\xEF\xBB\xBFПривет\n");
    write_file(d + "/half.txt", "\xEF\xBB");
    write_file(d + "/empty.txt", "");
    write_file(d + "/plain.txt", "Привет\n");
    // The search uses the tab's default mask, and a name without a dot does not match it. The file
    // is passed over without a message, although it begins with the mark.
    write_file(d + "/README", "\xEF\xBB\xBFno dot, no match for *.*");
    ::symlink("nowhere", (d + "/broken.txt").c_str());
    w.search(w.br(), d);
    QCOMPARE(w.messages.last(), QString("Добавлено файлов: 2"));
    // The four that match the mask but lack the full mark: half.txt with two of its three bytes,
    // empty.txt, plain.txt and the broken link.
    QCOMPARE(w.messages.filter("Пропущен файл").size(), 4);
    QVERIFY(!w.messages.join("\n").contains("README"));
    // A dropped file without the mark changes nothing and shows nothing.
    w.messages.clear();
    w.drop(w.br(), QByteArray("file://") + bytes(d + "/plain.txt"));
    QVERIFY(w.messages.isEmpty());
    QCOMPARE(w.br()->paths().size(), 2u);

    w.click("br_button_recode");
    QCOMPARE(w.status(), QString("Обработка завершена"));
    QVERIFY(w.br()->paths().empty());
    QCOMPARE(read_file(d + "/only.txt"), std::string());
    QCOMPARE(read_file(d + "/text.txt"), std::string("Привет\n"));
  }

  void openingAListedFileDecodesItStrictlyIntoTheTextTab() {
    Window w;
    w.gui->show();
    std::string d = w.dir / "d";
    fs::create_directories(d);
    write_file(d + "/bom.txt", "\xEF\xBB\xBFПривет");
    write_file(d + "/bad.txt", "ok\xD0(");
    write_file(d + "/third.txt", "третий");
    std::string lines;  // 2,000,000 characters in lines, as real texts come
    for (int i = 0; i < 200000; ++i) lines += "абвгдежзи\n";
    write_file(d + "/long.txt", lines);
    // The same file gives different results by charset: as UTF-8 the mark stays as the character
    // U+FEFF, as windows-1251 each byte becomes one character, and in the BOM tab the mark is
    // removed.
    struct Case {
      const char* file;
      const char* encoding;
      bool bom_tab;
      QString text;  // empty: the opening fails
    } cases[] = {
        {"bom.txt", "UTF-8", false, QString(QChar(0xFEFF)) + "Привет"},
        {"bom.txt", "windows-1251", false, QString("п»їРџСЂРёРІРµС‚")},
        {"bom.txt", "UTF-8 (BOM)", true, QString("Привет")},
        {"bom.txt", "UTF-8 (BOM)", false, QString()},  // the pseudo-name names no charset
        {"bad.txt", "UTF-8", false, QString()},
    };
    for (const auto& c : cases) {
      FileListPanel* p = c.bom_tab ? w.br() : w.fc();
      p->model->clear();
      p->model->append(d + "/" + c.file);
      if (!c.bom_tab) w.find<QToolButton>("fc_enc_from")->setText(c.encoding);
      // A known text shows whether a failed opening leaves the text tab alone. The tabs are 0 for
      // text, 1 for the converter and 2 for the BOM remover; only a success may switch to 0.
      w.gui->tc_text_from->setPlainText("before");
      w.gui->tabs->setCurrentIndex(c.bom_tab ? 2 : 1);
      w.double_click(p, 0);
      if (c.text.isEmpty()) {
        QVERIFY2(w.status().startsWith("Ошибка: "), qPrintable(w.status()));
        QCOMPARE(w.source_text(), QString("before"));
        QCOMPARE(w.gui->tabs->currentIndex(), c.bom_tab ? 2 : 1);
      } else {
        QCOMPARE(w.source_text(), c.text);
        QCOMPARE(w.gui->tabs->currentIndex(), 0);
        QCOMPARE(w.status(), qs("Открыт файл " + d + "/" + c.file + " в кодировке " + c.encoding));
      }
    }
    // Refers to the last case of the table. In bad.txt the byte after "ok" opens a two-byte
    // sequence and "(" does not continue it, so the error lies at offset 2, counted from zero.
    QCOMPARE(w.status(), qs("Ошибка: Не удалось прочитать файл " + d +
                            "/bad.txt в кодировке UTF-8: недопустимая последовательность "
                            "байтов по смещению 2"));

    // Three selected, the second undecodable: the third stays, and the status names it.
    w.find<QToolButton>("fc_enc_from")->setText("UTF-8");
    w.fc()->model->clear();
    for (const char* n : {"bom.txt", "bad.txt", "third.txt"}) w.fc()->model->append(d + "/" + n);
    w.gui->tabs->setCurrentIndex(1);
    w.click_row(w.fc(), 0);
    w.click_row(w.fc(), 2, Qt::ShiftModifier);
    w.double_click(w.fc(), 2, Qt::ShiftModifier);
    QCOMPARE(w.source_text(), QString("третий"));
    QCOMPARE(w.status(), qs("Открыт файл " + d + "/third.txt в кодировке UTF-8"));

    w.fc()->model->append(d + "/long.txt");
    w.gui->tabs->setCurrentIndex(1);
    w.double_click(w.fc(), 3);
    // The text is cut at 1048576 characters. With ten characters to a line that is 104857 full
    // lines and six more characters, which is why the text ends in the first six letters of a
    // line.
    QCOMPARE(w.source_text().size(), 1048576);
    QVERIFY(w.source_text().endsWith("\nабвгде"));
  }

  void workingDisablesTheControlsInOrderAndOnlyTheOutermostWorkEnds() {
    Window w;
    struct Recorder : QObject {
      QStringList order;
      bool eventFilter(QObject* o, QEvent* e) override {
        // Qt sends this event to a widget after its state has changed, so isEnabled already gives
        // the new state. Each change is noted as the object name with "+" or "-". Returning false
        // lets the widget handle the event as usual.
        if (e->type() == QEvent::EnabledChange)
          order << o->objectName() + (static_cast<QWidget*>(o)->isEnabled() ? "+" : "-");
        return false;
      }
    } recorder;
    // The order matters: it is the one in which the panel switches its controls, and the recorded
    // sequence is compared with it item by item.
    const QStringList fc_names = {"fc_search_in_subdirectories",
                                  "fc_mask",
                                  "fc_path",
                                  "fc_button_opendir",
                                  "fc_button_search",
                                  "fc_button_stop",
                                  "fc_enc_from",
                                  "fc_enc_to",
                                  "fc_button_recode",
                                  "fc_button_check",
                                  "fc_save_origin",
                                  "fc_origin_ext",
                                  "fc_skip_lossy",
                                  "fc_button_clear"};
    const QStringList br_names = {"br_mask",          "br_path",        "br_button_opendir",
                                  "br_button_search", "br_button_stop", "br_button_recode",
                                  "br_button_check",  "br_button_clear"};
    for (const QString& n : fc_names + br_names) w.find<QWidget>(n)->installEventFilter(&recorder);
    auto expect = [](const QStringList& names, bool working) {
      QStringList out;
      for (const QString& n : names)
        out << n + ((n.endsWith("button_stop") == working) ? "+" : "-");
      return out;
    };

    fs::create_directories(w.dir / "d/sub");
    write_file(w.dir / "d/sub/f.txt", "");
    write_file(w.dir / "d/a.txt", "a");
    w.search(w.fc(), w.dir / "d");
    // One search switches each control exactly twice, off and on again or the reverse for Stop.
    // Going into the sub-folder must not add further changes.
    QCOMPARE(recorder.order, expect(fc_names, true) + expect(fc_names, false));

    // A folder dropped during a batch is searched at once; its end leaves the tab
    // working until the batch is over.
    recorder.order.clear();
    bool dropped = false, checked = false;
    w.on_status = [&](const QString& text) {
      if (!dropped && text.startsWith("Обработка файла")) {
        dropped = true;
        w.drop(w.fc(), QByteArray("file://") + bytes(w.dir / "d"));
      } else if (text.startsWith("Добавлено файлов")) {
        // Shows that the inner search ended while the batch was still running; without this flag
        // the test would also pass if the drop had been ignored. The controls must still be
        // disabled at that point, and the record below must again hold just one change each way.
        checked = true;
        QVERIFY(w.fc()->working);
        QVERIFY(!w.fc()->button_search->isEnabled());
      }
    };
    w.click("fc_button_recode");
    QVERIFY(checked);
    QCOMPARE(recorder.order, expect(fc_names, true) + expect(fc_names, false));
    QVERIFY(w.at_rest(w.fc()));

    recorder.order.clear();
    w.on_status = nullptr;
    w.click("fc_button_check");
    QCOMPARE(recorder.order, expect(fc_names, true) + expect(fc_names, false));

    recorder.order.clear();
    w.click("br_button_recode");
    QCOMPARE(recorder.order, expect(br_names, true) + expect(br_names, false));
  }

  void dropsTakeLocalPathsByteForByteAndSearchFolders() {
    Window w;
    std::string d = w.dir / "d";
    fs::create_directories(d);
    write_file(d + "/in.txt", "");
    write_file(d + "/other.md", "");
    std::string odd = w.dir / (cp1251_privet + ".dat");
    write_file(odd, "");
    ::mkfifo((w.dir / "pipe").c_str(), 0600);
    w.fc()->mask->setText("*.txt");
    // The lines cover what a drag can bring: a percent-encoded file, a comment, a folder on
    // localhost, a name that is not UTF-8, a web address, a path on another host, a FIFO and a
    // missing file. Only the two regular local files are listed. The .dat file is taken although
    // the mask is *.txt, because the mask applies to folders and not to files dropped by
    // themselves.
    QByteArray list;
    list += "file://" + bytes(d + "/in.txt").toPercentEncoding("/") + "\r\n";
    list += "# a comment line\r\n";
    list += "file://localhost" + bytes(d).toPercentEncoding("/") + "\r\n";
    list += "file://" + bytes(odd).toPercentEncoding("/") + "\r\n";
    list += "http://example.org/x.txt\r\n";
    list += "file://elsewhere" + bytes(d + "/other.md") + "\r\n";
    list += "file://" + bytes(w.dir / "pipe") + "\r\n";
    list += "file://" + bytes(w.dir / "missing.txt") + "\r\n";
    w.messages.clear();
    w.drop(w.fc(), list);
    QCOMPARE(w.fc()->paths(), (std::vector<std::string>{d + "/in.txt", odd}));
    QCOMPARE(w.messages.first(), qs("Добавлен файл: " + d + "/in.txt"));
    QVERIFY(w.messages.contains(qs("Пропущен файл: " + d + "/in.txt")));
    // The dropped folder is searched, but its one matching file was listed by the first line of
    // the drop. It is reported as skipped and the search adds none.
    QVERIFY(w.messages.contains("Добавлено файлов: 0"));
    QCOMPARE(w.status(), "Добавлен файл: " + QString::fromUtf8(QByteArray::fromStdString(odd)));
    // Dropped again: listed already, nothing is shown.
    w.messages.clear();
    w.drop(w.fc(), "file://" + bytes(d + "/in.txt") + "\r\n");
    QVERIFY(w.messages.isEmpty());
  }

  void deleteSelectAllAndClearEditTheList() {
    Window w;
    // The files are never created: the list takes paths without looking at the disk, and removing
    // an entry concerns the list only.
    for (const char* n : {"a", "b", "c", "d"}) w.fc()->model->append(w.dir / n);
    w.key(w.fc(), Qt::Key_Delete);
    QCOMPARE(w.status(), QString("Удалено файлов из списка: 0"));
    w.select(w.fc(), {1, 3});
    w.key(w.fc(), Qt::Key_Delete);
    QCOMPARE(w.status(), QString("Удалено файлов из списка: 2"));
    QCOMPARE(w.fc()->paths(), (std::vector<std::string>{w.dir / "a", w.dir / "c"}));
    w.key(w.fc(), Qt::Key_A, Qt::ControlModifier);
    w.key(w.fc(), Qt::Key_Delete);
    QCOMPARE(w.status(), QString("Удалено файлов из списка: 2"));
    QVERIFY(w.fc()->paths().empty());
    QCOMPARE(w.fc()->model->rowCount(), 0);
  }

  void aFileInProgressInOneTabIsRefusedToTheOther() {
    // With a size limit of 0 even this short file is handled as a big one, in chunks of one line.
    // That makes the conversion report percentages, which give the hook a moment when the file is
    // half done.
    Window w("[velmora]\nbig_file_size = 0\nbig_file_lines_chunk = 1\n");
    std::string f = w.dir / "f.txt";
    write_file(f, "\xEF\xBB\xBFПривет\nмир\n");
    w.fc()->model->append(f);
    w.br()->model->append(f);
    w.find<QToolButton>("fc_enc_from")->setText("UTF-8");
    bool nested = false;
    w.on_status = [&](const QString& text) {
      if (!nested && text.endsWith("0.0%")) {
        nested = true;
        // A batch of the other tab starts inside the running one, on the same file. It must refuse
        // the file and keep it listed, while the outer conversion goes on to its end undisturbed.
        w.click("br_button_recode");
        QVERIFY(w.status().startsWith("При обработке файлов возникли ошибки"));
      }
    };
    w.click("fc_button_recode");
    QVERIFY(nested);
    QCOMPARE(w.status(), QString("Обработка завершена"));
    QVERIFY(w.fc()->paths().empty());
    QCOMPARE(w.br()->paths(), std::vector<std::string>{f});
    QCOMPARE(read_file(f), std::string("Привет\nмир\n"));
    QVERIFY(read_file(w.dir / "velmora.log").find("Файл уже обрабатывается") != std::string::npos);
  }

  void theProgressBarFollowsTheWorkAndHidesAtRest() {
    // The large file has 10 × 7 = 70 bytes, above the limit of 40, and is converted in chunks with
    // percentages; the small one has 6 bytes and is only counted as a file.
    Window w("[velmora]\nbig_file_size = 40\nbig_file_lines_chunk = 2\n");
    w.gui->show();
    fs::create_directories(w.dir / "d");
    write_file(w.dir / "d/small.txt", cp1251_privet);
    std::string lines;
    for (int i = 0; i < 10; ++i) lines += cp1251_privet + "\n";
    write_file(w.dir / "d/large.txt", lines);
    QStringList seen;
    w.on_status = [&](const QString& text) {
      QProgressBar* bar = w.gui->progressbar;
      // The comma with void() makes the expression fit the lambda's return type. Messages shown
      // while the bar is hidden are collected apart, so the test can tell which ones came at rest.
      if (!bar->isVisible()) return seen << "hidden: " + text, void();
      if (text.startsWith("Поиск") || text.startsWith("Обработка файла") || text.endsWith("%"))
        seen << QString("%1/%2").arg(bar->value()).arg(bar->maximum());
    };
    QVERIFY(!w.gui->progressbar->isVisible());
    w.search(w.fc(), w.dir / "d");
    QVERIFY(seen.contains("0/0"));  // busy while searching
    QVERIFY(!w.gui->progressbar->isVisible());
    seen.clear();
    w.fc()->model->sync();
    w.click("fc_button_recode");
    // Over the batch the bar counts the two files; while the large file reports percentages its
    // range changes to 1000. Both ranges have to appear.
    QVERIFY2(seen.contains("0/2") && seen.contains("1/2"), qPrintable(seen.join(" ")));
    QVERIFY2(seen.contains("0/1000") && seen.contains("900/1000"), qPrintable(seen.join(" ")));
    // Exactly one message may come with the bar hidden, the closing one, so the bar has to be
    // hidden before that text is shown.
    QCOMPARE(seen.filter("hidden"), QStringList{"hidden: Обработка завершена"});  // at rest
    QVERIFY(!w.gui->progressbar->isVisible());
    QCOMPARE(w.status(), QString("Обработка завершена"));
  }

  void closingDuringABatchStopsItAndThenCloses() {
    Window w;
    w.gui->show();
    for (int i = 0; i < 5; ++i) {
      write_file(w.dir / (std::to_string(i) + ".txt"), cp1251_privet);
      w.fc()->model->append(w.dir / (std::to_string(i) + ".txt"));
    }
    bool asked = false;
    w.on_status = [&](const QString& text) {
      if (!asked && text.startsWith("Обработка файла")) {
        asked = true;
        // Closing now may only request the stop. The window has to stay while the batch is still
        // running beneath this hook, and closes later from the event loop, which QTRY_VERIFY below
        // keeps running.
        w.gui->close();
        QVERIFY(w.gui->isVisible());  // not under the running batch
      }
    };
    w.click("fc_button_recode");
    QCOMPARE(w.fc()->paths().size(), 4u);  // the file in progress was finished, no more
    QTRY_VERIFY(!w.gui->isVisible());
  }

  // A log or a journal that cannot be written (a folder in its place stops root
  // too) does not stop the batch, and the status line says what was missing;
  // with no log to read, the advice to read it goes.
  void aBatchWithoutItsLogOrJournalSaysSoOnTheStatusLine() {
    // In the expected texts %1 stands for the path of the journal and %2 for that of the log. The
    // cases combine one or both being blocked with a failing file; when the log is blocked the
    // user is pointed to the list instead.
    struct Case {
      bool log, journal, failing;
      const char* tab;
      QString status;
    } cases[] = {
        {true, false, false, "fc",
         "Обработка завершена; лог не записан: нет доступа на запись к %2"},
        {false, true, false, "fc",
         "Обработка завершена; без журнала восстановления: нет доступа на запись к %1"},
        {true, true, true, "fc",
         "При обработке файлов возникли ошибки, подробности в списке; без журнала "
         "восстановления и без лога: нет доступа на запись к %1 и %2"},
        {false, true, true, "fc",
         "При обработке файлов возникли ошибки, обратитесь к логу для подробностей; без "
         "журнала восстановления: нет доступа на запись к %1"},
        {true, false, false, "br",
         "Обработка завершена; лог не записан: нет доступа на запись к %2"},
        {false, false, true, "fc",
         "При обработке файлов возникли ошибки, обратитесь к логу для подробностей"},
    };
    for (const Case& c : cases) {
      Window w;
      const std::string journal = w.dir / "velmora.journal", log = w.dir / "velmora.log";
      if (c.journal) fs::create_directory(journal);
      if (c.log) fs::create_directory(log);
      const bool bom = std::string(c.tab) == "br";
      write_file(w.dir / "a.txt", bom ? "\xEF\xBB\xBF" + std::string("Привет") : cp1251_privet);
      FileListPanel* p = bom ? w.br() : w.fc();
      std::vector<std::string> files = {w.dir / "a.txt"};
      if (c.failing) files.push_back(w.dir / "missing.txt");
      for (const auto& f : files) p->model->append(f);
      w.click(QString(c.tab) + "_button_recode");
      // Uses replace and not arg, because arg fills the lowest marker present: in a text with %2
      // alone it would put the journal's path where the log's belongs.
      QCOMPARE(w.status(), QString(c.status).replace("%1", qs(journal)).replace("%2", qs(log)));
      QCOMPARE(read_file(w.dir / "a.txt"), std::string("Привет"));  // converted all the same
    }
  }
};

// Written out instead of using QTEST_MAIN because the application needs a setting before the tests
// run. It has to exist before any widget is built.
int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  QApplication app(argc, argv);
  // Some tests close their window and others follow in the same process, so closing the last
  // window must not make the application quit.
  app.setQuitOnLastWindowClosed(false);
  FileTabsTest test;
  // Returns the number of failed tests, so the process ends with zero only when all passed.
  return QTest::qExec(&test, argc, argv);
}

#include "file_tabs_test.moc"
