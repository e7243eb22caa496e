#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <clocale>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "support/crash.h"
#include "support/temp_dir.h"
#include "ui/file_list_panel.h"
#include "ui/guard.h"
#include "ui/startup.h"

using velmora::testing::BuildDir;
using velmora::testing::CapturedStderr;
using velmora::testing::exists;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
using velmora::ui::Gui;
using velmora::ui::Startup;

namespace {}  // namespace

class ShellTest : public QObject {
  Q_OBJECT

 private slots:
  void startsOnTheFilesPageAndClosesWithoutWriting() {
    BuildDir dir;
    Startup startup(dir / "velmora");
    QCOMPARE(startup.log_file, dir / "velmora.log");
    Gui& gui = startup.build_window();
    gui.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gui));
    QCOMPARE(gui.windowTitle(), QString("Velmora v3.1.0"));
    // Drawn from the SVG resource: without Qt's SVG plug-in it would be empty.
    QVERIFY(!gui.windowIcon().pixmap(32).isNull());
    QCOMPARE(gui.size(), QSize(800, 500));
    QCOMPARE(gui.minimumSize(), QSize(800, 500));
    QCOMPARE(gui.tabs->count(), 4);
    const QStringList captions = {"Перекодировать текст", "Перекодировать файлы", "Убрать BOM",
                                  "О программе"};
    for (int i = 0; i < 4; ++i) QCOMPARE(gui.tabs->tabText(i), captions[i]);
    QCOMPARE(gui.tabs->currentIndex(), 1);
    QVERIFY(gui.statusbar->text().isEmpty());
    // The notebook takes the extra space; the status line stays at the bottom.
    gui.resize(1000, 700);
    auto in_window = [&] {
      return QRect(gui.statusbar->mapTo(&gui, QPoint(0, 0)), gui.statusbar->size());
    };
    QTRY_COMPARE(in_window().bottom(), 700 - 10 - 1);
    QCOMPARE(in_window().left(), 10);
    QCOMPARE(in_window().right(), 1000 - 10 - 1);
    QVERIFY(gui.tabs->height() > 600);

    QVERIFY(gui.close());
    QVERIFY(!exists(dir / "velmora.ini"));
    QVERIFY(!exists(dir / "velmora.log"));
  }

  void writesTheSettingsAfterAChangeOnly() {
    BuildDir dir;
    {
      Startup startup(dir / "velmora");
      Gui& gui = startup.build_window();
      startup.config["files_converter"].set("mask", "*.log");
      startup.config["files_converter"].set("mask", "*.txt");
      QVERIFY(gui.close());
      QVERIFY(!exists(dir / "velmora.ini"));
    }
    {
      Startup startup(dir / "velmora");
      Gui& gui = startup.build_window();
      startup.config["files_converter"].set("mask", "*.log");
      QVERIFY(gui.close());
    }
    QVERIFY(read_file(dir / "velmora.ini").find("mask = *.log\n") != std::string::npos);
    Startup again(dir / "velmora");
    QCOMPARE(again.config["files_converter"].get("mask"), std::string("*.log"));
  }

  void aFailedSaveIsReportedAndTheWindowClosesAllTheSame() {
    BuildDir dir;
    Startup startup(dir / "velmora");
    Gui& gui = startup.build_window();
    gui.show();
    startup.config["bom_remover"].set("mask", "*.md");
    // A folder in the settings file's place: it reads as missing and cannot be replaced.
    QVERIFY(std::filesystem::create_directory(dir / "velmora.ini"));
    CapturedStderr err;
    QVERIFY(gui.close());
    QVERIFY(!gui.isVisible());
    QVERIFY(err.text().find("velmora.ini") != std::string::npos);
  }

  void aRejectedSettingsFileEndsStartUpBeforeAnyWindow() {
    BuildDir dir;
    write_file(dir / "velmora.ini", "[files_converter]\nmask = 50%.txt\n");
    QVERIFY_THROWS_EXCEPTION(velmora::Error, Startup(dir / "velmora"));
    QCOMPARE(read_file(dir / "velmora.ini"), std::string("[files_converter]\nmask = 50%.txt\n"));
  }

  // The settings file that stops the start is named with its line, in a window
  // as well as on standard error (main shows this box and exits with 1).
  void aRejectedSettingsFileIsShownInAWindowWithItsLine() {
    BuildDir dir;
    write_file(dir / "velmora.ini", "[files_converter]\nmask = *.txt\nnot a key line\n");
    QString error;
    try {
      Startup startup(dir / "velmora");
    } catch (const velmora::Error& e) {
      error = QString::fromUtf8(e.what());
    }
    QVERIFY(error.contains(QString::fromStdString(dir / "velmora.ini")));
    QVERIFY(error.contains("строка 3"));
    auto box = velmora::ui::start_failure_box(error);
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->windowTitle(), QString("Velmora v3.1.0"));
    QCOMPARE(box->text(), QString("Программа не может запуститься."));
    QCOMPARE(box->informativeText(), error);
    QVERIFY(box->button(QMessageBox::Ok));
  }

  // Qt's own texts: the dialogs and the text areas' context menu speak Russian.
  void qtsOwnDialogsAndMenusSpeakRussian() {
    QVERIFY(velmora::ui::install_translations(*QCoreApplication::instance()));
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QDialogButtonBox* buttons = dialog.findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QString("Отмена"));
    QCOMPARE(QCoreApplication::translate("QFileDialog", "Save As"), QString("Сохранить как"));
    QPlainTextEdit area;
    std::unique_ptr<QMenu> menu(area.createStandardContextMenu());
    QStringList entries;
    for (QAction* a : menu->actions()) entries << a->text().remove('&').section('\t', 0, 0);
    QVERIFY2(entries.contains("Вставить") && entries.contains("Выделить всё"),
             qPrintable(entries.join(", ")));
  }

  void aFailingHandlerIsReportedAndTheLoopGoesOn() {
    CapturedStderr err;
    bool after = false;
    QTimer::singleShot(0, velmora::ui::guarded([] { throw velmora::Error("broken handler"); }));
    QTimer::singleShot(0, [&] { after = true; });
    QTRY_VERIFY(after);
    QVERIFY(err.text().find("broken handler") != std::string::npos);
  }

  void aCloseDuringWorkStopsItAndWaitsForIt() {
    BuildDir dir;
    Startup startup(dir / "velmora");
    Gui& gui = startup.build_window();
    gui.show();
    bool working = true;
    gui.add_stopper([&] { working = false; });
    int rounds = 0;
    {
      Gui::WorkScope scope(gui);
      QTimer::singleShot(0, &gui, [&] { gui.close(); });
      while (working && rounds < 1000) {
        gui.update_status(QString("step %1").arg(++rounds));
      }
      QVERIFY(!working);
      QVERIFY(gui.isVisible());  // nothing goes under the running loop
    }
    QTRY_VERIFY(!gui.isVisible());
    QVERIFY(rounds < 1000);
    QCOMPARE(gui.statusbar->text(), QString("step %1").arg(rounds));
  }

  void aStartAfterACrashPutsTheFileBackAndSaysSo() {
    BuildDir dir;
    const std::string before = "\xCF\xF0\xE8\xE2\xE5\xF2\n\xEC\xE8\xF0\n";  // windows-1251
    write_file(dir / "f.txt", before);
    {
      velmora::config::Config settings(dir / "velmora");
      settings["velmora"].set("big_file_size", "0");
      settings["velmora"].set("big_file_lines_chunk", "1");
      velmora::Velmora engine(settings, dir / "velmora.log");
      QVERIFY(velmora::testing::kill_midway(engine, dir / "f.txt", false));
    }
    QVERIFY(read_file(dir / "f.txt") != before);  // half rewritten
    QVERIFY(exists(dir / "velmora.journal"));

    Startup startup(dir / "velmora");
    Gui& gui = startup.build_window();
    gui.show();
    QCOMPARE(gui.statusbar->text(), QString("Восстановлено файлов после прерванной обработки: 1"));
    QCOMPARE(read_file(dir / "f.txt"), before);
    QVERIFY(!exists(dir / "velmora.journal"));
    QVERIFY(read_file(dir / "velmora.log")
                .ends_with("\tfail\tФайл восстановлен после прерванной обработки\n"));
    QVERIFY(gui.close());
  }
};

class CommandLineTest : public QObject {
  Q_OBJECT

 private slots:
  void optionsAndPaths() {
    using velmora::ui::CommandLine;
    using A = CommandLine::Action;
    struct Case {
      std::vector<const char*> args;
      A action;
      std::vector<std::string> paths;
    } cases[] = {
        {{}, A::run, {}},
        {{"a", "/b c/", "a"}, A::run, {"a", "/b c/", "a"}},
        {{"--version", "--bogus"}, A::version, {}},
        {{"x", "--help"}, A::help, {}},
        {{"-x"}, A::error, {}},
        {{"--", "--help", "-"}, A::run, {"--help", "-"}},
        {{"-"}, A::run, {"-"}},
        {{"\xCF\xF0.txt"}, A::run, {"\xCF\xF0.txt"}},
    };
    for (const auto& c : cases) {
      std::vector<const char*> argv = {"velmora"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      CommandLine line =
          velmora::ui::parse_command_line(static_cast<int>(argv.size()), argv.data());
      QCOMPARE(line.action, c.action);
      if (c.action == A::run) QCOMPARE(line.paths, c.paths);
    }
  }

  void pathsReachTheFilesTabAsIfDropped() {
    BuildDir dir;
    std::filesystem::create_directories(dir / "d/sub");
    write_file(dir / "d/sub/a.txt", "");
    write_file(dir / "b.md", "");
    Startup startup(dir / "velmora");
    Gui& gui = startup.build_window();
    startup.open_paths({dir / "b.md", dir / "d", dir / "missing", dir / "d"});
    QTRY_COMPARE(gui.statusbar->text(), QString("Добавлено файлов: 0"));  // the second "d"
    QCOMPARE(gui.fc_panel->paths(), (std::vector<std::string>{dir / "b.md", dir / "d/sub/a.txt"}));
  }
};

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  ShellTest test;
  CommandLineTest command_line;
  return QTest::qExec(&test, argc, argv) | QTest::qExec(&command_line, argc, argv);
}

#include "shell_test.moc"
