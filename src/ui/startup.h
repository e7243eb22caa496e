#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "ui/gui.h"
#include "velmora/velmora.h"

class QCoreApplication;
class QMessageBox;
class QString;

namespace velmora::ui {

// The command line: velmora [--help] [--version] [PATH...].
struct CommandLine {
  enum class Action { run, help, version, error } action = Action::run;
  std::vector<std::string> paths;  // exact bytes, in order
  std::string message;             // what to print for help, version or an error
};
CommandLine parse_command_line(int argc, const char* const* argv);

// What start-up builds and owns for the whole run, in the order it builds them.
class Startup {
 public:
  // Defaults, load, the first snapshot, the log's path, the engine, and the
  // recovery of files that a previous run left half converted. Throws Error when
  // the settings file is rejected or a value cannot be expanded; nothing is
  // written then.
  explicit Startup(const std::string& exe_path = {});

  // The main window with on_close attached, its status line telling what the
  // recovery did; needs a QApplication.
  Gui& build_window();

  // Hands paths to the files tab as if dropped on its list (a folder is searched,
  // a file added), once the event loop runs.
  void open_paths(std::vector<std::string> paths);

  // Writes the settings when the snapshot differs from the first one. A failure
  // goes to standard error and the window closes all the same.
  void on_close();

  config::Config config;
  const std::string init_config;
  const std::string log_file;
  Velmora velmora;
  const Recovery recovery;
  std::unique_ptr<Gui> gui;
};

// The status line's text after a recovery at start; empty when there was nothing
// to put back.
std::string recovery_status(const Recovery& recovery);

// Qt's own texts (file dialogs, standard buttons, context menus) in Russian,
// whatever the locale, like the rest of the window. False when Qt's Russian
// translations are not installed; the window then works with Qt's English.
bool install_translations(QCoreApplication& app);

// The window that tells why the program could not start (a settings file that
// cannot be read names its file and line in `error`); shown modally by main.
std::unique_ptr<QMessageBox> start_failure_box(const QString& error);

}  // namespace velmora::ui
