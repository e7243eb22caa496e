#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "ui/startup.h"

namespace {

// Qt ends the process with abort() when it cannot open the display; a clear
// message and a plain failure status serve the user better than a core dump.
void on_qt_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "velmora: cannot open the window\n");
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
  try {
    velmora::ui::Startup startup;
    qInstallMessageHandler(on_qt_message);
    // Qt is given the program's name only: the rest of the line is ours.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    velmora::ui::Gui& window = startup.build_window();
    window.show();
    startup.open_paths(std::move(line.paths));
    int status = app.exec();
    startup.gui.reset();
    return status;
  } catch (const std::exception& e) {
    std::cerr << "velmora: " << e.what() << std::endl;
    return 1;
  }
}
