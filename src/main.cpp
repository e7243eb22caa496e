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
  try {
    velmora::ui::Startup startup;
    qInstallMessageHandler(on_qt_message);
    QApplication app(argc, argv);
    velmora::ui::Gui& window = startup.build_window();
    window.show();
    int status = app.exec();
    startup.gui.reset();
    return status;
  } catch (const std::exception& e) {
    std::cerr << "velmora: " << e.what() << std::endl;
    return 1;
  }
}
