/*
 * Takes a run from its arguments to a built window. Startup's constructor loads the settings,
 * snapshots them as text, creates the engine and lets it recover files; build_window then puts the
 * recovery's outcome in the status line. open_paths does nothing before build_window, as it needs
 * the files tab's panel. on_close compares the settings with the snapshot to decide whether to
 * save.
 */
#include "ui/startup.h"

#include <QCoreApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>

#include "ui/file_list_panel.h"
#include "ui/guard.h"

namespace velmora::ui {

namespace {

// Returns the object it was given, so that the load can run inside the constructor's initializer
// list, just before the snapshot is taken.
config::Config& loaded(config::Config& config) {
  config.load();
  return config;
}

}  // namespace

// The first --help, --version or unknown option ends the parsing. After "--" the rest are paths:
// "a -- --help" gives "a" and "--help", and the action stays run. A lone "-" is a path too.
CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine line;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--help") {
      line.action = CommandLine::Action::help;
      line.message =
          "Использование: velmora [--help] [--version] [ПУТЬ...]\n"
          "Меняет кодировку текста и текстовых файлов (кириллица).\n"
          "\n"
          "  ПУТЬ       файл или папка для вкладки «Перекодировать файлы»: файл\n"
          "             добавляется в список, папка просматривается, как при\n"
          "             перетаскивании в список\n"
          "  --help     показать эту справку и выйти\n"
          "  --version  показать версию программы и выйти\n"
          "  --         всё дальнейшее считать путями\n";
      return line;
    } else if (options && arg == "--version") {
      line.action = CommandLine::Action::version;
      line.message = Velmora::get_version() + "\n";
      return line;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      line.action = CommandLine::Action::error;
      line.message =
          "velmora: неизвестный параметр: " + arg + "\nСписок параметров: velmora --help\n";
      return line;
    } else {
      line.paths.push_back(std::move(arg));
    }
  }
  return line;
}

bool install_translations(QCoreApplication& app) {
  const QLocale russian(QLocale::Russian, QLocale::Russia);
  QLocale::setDefault(russian);
  auto* qt = new QTranslator(&app);
  if (!qt->load(russian, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete qt;
    return false;
  }
  QCoreApplication::installTranslator(qt);
  return true;
}

std::unique_ptr<QMessageBox> start_failure_box(const QString& error) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Critical,
                                           QString::fromStdString(Velmora::get_version()),
                                           "Программа не может запуститься.", QMessageBox::Ok);
  box->setObjectName("start_failure");
  box->setInformativeText(error);
  // The message names a file and a line: the user may want to copy them.
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->setWindowIcon(QIcon(QStringLiteral(":/org.example.velmora.svg")));
  return box;
}

void Startup::open_paths(std::vector<std::string> paths) {
  if (paths.empty() || !gui) return;
  FileListPanel* panel = gui->fc_panel;
  // The panel is the timer's context object, so the call is dropped if the panel is destroyed
  // first. The paths are copied because this function has returned by then.
  QTimer::singleShot(0, panel, guarded([panel, paths](auto&&...) { panel->drop_files(paths); }));
}

// Members are initialised in the header's order, whatever the order here: log_file needs the
// loaded config, and recovery needs the engine.
Startup::Startup(const std::string& exe_path)
    : config(exe_path),
      init_config(loaded(config).to_string()),
      log_file(config.log_file()),
      velmora(config, log_file),
      recovery(velmora.recover()) {
  // The state goes into the log's folder: "/a/b/x.log" gives "/a/b".
  if (!config.beside_executable()) velmora.state_folder = log_file.substr(0, log_file.rfind('/'));
}

std::string recovery_status(const Recovery& recovery) {
  if (recovery.restored == 0 && recovery.not_restored == 0) return {};
  std::string text =
      "Восстановлено файлов после прерванной обработки: " + std::to_string(recovery.restored);
  if (recovery.not_restored > 0) {
    text += "; не удалось восстановить: " + std::to_string(recovery.not_restored) +
            ", подробности в логе";
  }
  return text;
}

Gui& Startup::build_window() {
  gui = std::make_unique<Gui>(velmora, config);
  gui->on_close = [this] { on_close(); };
  if (std::string text = recovery_status(recovery); !text.empty()) {
    gui->status_var = QString::fromStdString(text);
    gui->statusbar->setText(gui->status_var);
  }
  return *gui;
}

void Startup::on_close() {
  guard([this] {
    // Whole texts are compared, so a setting changed and then changed back causes no write.
    if (config.to_string() != init_config) config.save();
  });
}

}  // namespace velmora::ui
