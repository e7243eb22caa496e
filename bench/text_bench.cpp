// How long the text tab keeps the window from answering while it takes a huge
// text; not a test. Two cases, each the way a user meets them:
//   open   a 1 MiB windows-1251 file that is one line of 1,048,576 characters,
//          opened from the files tab's list (a double click) into the source pane
//   paste  8,000,000 characters of text in lines pasted into the source pane
// A 10 ms timer runs throughout; every wait between two of its ticks longer than
// 50 ms counts, whole, as time the window was frozen; the longest wait of all and
// the time until the action had returned are shown too. Each case is watched
// until the window has answered for 2 s without such a wait. A typed character
// and a jump to the end afterwards are timed the same way. The goal: under 1 s
// frozen in all for each case.
// "baseline" times the same in a plain QPlainTextEdit.
// Usage: text_bench WORKDIR [open|paste|baseline]
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ui/file_list_panel.h"
#include "ui/startup.h"
#include "ui/text.h"

namespace fs = std::filesystem;

namespace {

struct Freeze {
  double total_s = 0, worst_s = 0;
  double done_s = 0;  // until the action had returned
};

// Runs `action` from the event loop and watches the ticks until the window has
// been answering for 2 s (at most 120 s).
Freeze watch(const std::function<void()>& action) {
  Freeze f;
  QElapsedTimer since_tick, quiet;
  QTimer tick;
  tick.setInterval(10);
  QEventLoop loop;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    double gap = since_tick.nsecsElapsed() / 1e9;
    since_tick.restart();
    f.worst_s = std::max(f.worst_s, gap);
    if (gap > 0.05) {
      f.total_s += gap;
      quiet.restart();
    }
    if (quiet.elapsed() > 2000) loop.quit();
  });
  QTimer::singleShot(0, [&] {
    since_tick.start();
    quiet.start();
    tick.start();
    QElapsedTimer took;
    took.start();
    action();
    f.done_s = took.nsecsElapsed() / 1e9;
  });
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  loop.exec();
  return f;
}

void report(const char* what, const Freeze& f) {
  std::printf("  %-34s frozen %6.3fs in all, longest wait %6.3fs, done in %6.3fs\n", what,
              f.total_s, f.worst_s, f.done_s);
  std::fflush(stdout);
}

// Russian words, as a long paragraph of a real book would hold them.
std::string words_cp1251(std::size_t size) {
  const std::string piece =
      "\xD1\xFA\xE5\xF8\xFC \xE6\xE5 \xE5\xF9\xB8 \xFD\xF2\xE8\xF5 \xEC\xFF\xE3\xEA\xE8\xF5 "
      "\xF4\xF0\xE0\xED\xF6\xF3\xE7\xF1\xEA\xE8\xF5 \xE1\xF3\xEB\xEE\xEA, \xE4\xE0 "
      "\xE2\xFB\xEF\xE5\xE9 \xF7\xE0\xFE. ";
  std::string s;
  while (s.size() < size) s += piece;
  s.resize(size);
  return s;
}

QString lines(qsizetype chars) {
  const QString line =
      QString::fromUtf8("Съешь же ещё этих мягких французских булок, да выпей чаю. 0123456789\n");
  QString s;
  s.reserve(chars + line.size());
  while (s.size() < chars) s += line;
  s.truncate(chars);
  return s;
}

void after(velmora::ui::Gui& gui) {
  QPlainTextEdit* pane = gui.tc_text_from;
  report("a character typed at the start", watch([pane] {
           pane->moveCursor(QTextCursor::Start);
           QTest::keyClicks(pane, "x");
         }));
  report("a jump to the end (Ctrl+End)",
         watch([pane] { QTest::keyClick(pane, Qt::Key_End, Qt::ControlModifier); }));
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  // The other application that a paste takes the text from.
  if (argc == 2 && std::string(argv[1]) == "--hold-clipboard") {
    QApplication app(argc, argv);
    QApplication::clipboard()->setText(lines(8000000));
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: text_bench WORKDIR [open|paste|baseline]\n");
    return 2;
  }
  QApplication app(argc, argv);
  const std::string dir = argv[1];
  fs::create_directories(dir);
  std::ofstream(dir + "/velmora-build-folder") << "";
  fs::remove(dir + "/velmora.ini");
  velmora::ui::Startup startup(dir + "/velmora");
  velmora::ui::Gui& gui = startup.build_window();
  gui.show();
  if (!QTest::qWaitForWindowExposed(&gui)) std::fprintf(stderr, "the window was not shown\n");
  std::printf("[%s]\n", qPrintable(QGuiApplication::platformName()));

  const std::string only = argc == 3 ? argv[2] : "";
  const std::string file = dir + "/one-line.txt";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << words_cp1251(1 << 20);

  if (only.empty() || only == "open") {
    velmora::ui::FileListPanel* panel = gui.fc_panel;
    panel->model->append(file);
    panel->model->sync();
    gui.tabs->setCurrentIndex(1);
    std::printf("open: a 1 MiB file of one line (1,048,576 characters)\n");
    report("opened from the files tab", watch([panel] {
             panel->files->setCurrentIndex(panel->model->index(0));
             panel->open_file();
           }));
    if (gui.tc_text_from->document()->characterCount() < (1 << 20))
      std::printf("  (the file was not opened: %s)\n", qPrintable(gui.statusbar->text()));
    after(gui);
  }

  if (only.empty() || only == "paste") {
    std::printf("paste: 8,000,000 characters in lines of 70\n");
    gui.tc_text_from->setPlainText(QString());
    // From another application where the clipboard is shared (X11); offscreen,
    // each process has its own.
    QProcess holder;
    if (QGuiApplication::platformName() == "offscreen") {
      QApplication::clipboard()->setText(lines(8000000));
    } else {
      holder.start(QCoreApplication::applicationFilePath(), {"--hold-clipboard"});
      holder.waitForReadyRead(60000);
      QTest::qWait(300);  // until it owns the clipboard
    }
    report("pasted into the source pane", watch([&gui] {
             gui.tc_text_from->setFocus();
             gui.tc_text_from->paste();
           }));
    if (gui.tc_text_from->document()->characterCount() < 8000000)
      std::printf("  (the paste did not arrive: %d characters)\n",
                  gui.tc_text_from->document()->characterCount());
    after(gui);
    holder.kill();
    holder.waitForFinished();
  }

  // The same two texts in a plain QPlainTextEdit as wide as the source pane, as
  // the pane was before it cut long lines and took huge texts in pieces.
  if (only.empty() || only == "baseline") {
    std::printf("baseline: a plain QPlainTextEdit\n");
    QPlainTextEdit plain;
    plain.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    plain.resize(gui.tc_text_from->size());
    plain.show();
    if (!QTest::qWaitForWindowExposed(&plain)) std::fprintf(stderr, "not shown\n");
    const QString one_line =
        velmora::ui::from_engine(gui.velmora.read_text(file, "windows-1251", false, 1 << 20));
    report("a line of 1,048,576 characters", watch([&] { plain.setPlainText(one_line); }));
    report("a character typed at the start", watch([&] {
             plain.moveCursor(QTextCursor::Start);
             QTest::keyClicks(&plain, "x");
           }));
    plain.setPlainText(QString());
    QApplication::clipboard()->setText(lines(8000000));
    report("8,000,000 characters pasted", watch([&] { plain.paste(); }));
  }
  return 0;
}
