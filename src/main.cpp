#include <QApplication>
#include <QMessageBox>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "ui/startup.h"

namespace {

// Qt ends the process with abort() when it cannot open the display; a clear
// message and a plain failure status serve the user better than a core dump.
void on_qt_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "velmora: не удалось открыть окно\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // Read before anything else, so that --help, --version and a wrong option need
  // neither the settings nor a display.
  using velmora::ui::CommandLine;
  CommandLine line = velmora::ui::parse_command_line(argc, argv);
  if (line.action != CommandLine::Action::run) {
    bool error = line.action == CommandLine::Action::error;
    std::fputs(line.message.c_str(), error ? stderr : stdout);
    return error ? 2 : 0;
  }
  // A start that fails (a settings file that cannot be read) says why on standard
  // error and, since the program is mostly started from the desktop, in a window.
  std::unique_ptr<velmora::ui::Startup> startup;
  std::string failure;
  try {
    startup = std::make_unique<velmora::ui::Startup>();
  } catch (const std::exception& e) {
    failure = e.what();
    std::cerr << "velmora: " << failure << std::endl;
  }
  try {
    qInstallMessageHandler(on_qt_message);
    // Qt is given the program's name only: the rest of the line is ours.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    if (!velmora::ui::install_translations(app))
      std::cerr << "velmora: переводы Qt на русский не найдены (пакет qt6-translations-l10n)"
                << std::endl;
    if (!startup) {
      velmora::ui::start_failure_box(QString::fromStdString(failure))->exec();
      return 1;
    }
    velmora::ui::Gui& window = startup->build_window();
    window.show();
    startup->open_paths(std::move(line.paths));
    int status = app.exec();
    startup->gui.reset();
    return status;
  } catch (const std::exception& e) {
    std::cerr << "velmora: " << e.what() << std::endl;
    return 1;
  }
}
