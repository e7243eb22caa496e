#include "ui/startup.h"

#include "ui/guard.h"

namespace velmora::ui {

namespace {

config::Config& loaded(config::Config& config) {
  config.load();
  return config;
}

}  // namespace

std::string make_log_path(const config::Config& config) {
  std::string path = config.application_path();
  if (path.empty() || path.back() != '/') path += '/';
  return path + config.application_name() + ".log";
}

Startup::Startup(const std::string& exe_path)
    : config(exe_path),
      init_config(loaded(config).to_string()),
      log_file(make_log_path(config)),
      velmora(config, log_file) {}

Gui& Startup::build_window() {
  gui = std::make_unique<Gui>(velmora, config);
  gui->on_close = [this] { on_close(); };
  return *gui;
}

void Startup::on_close() {
  guard([this] {
    if (config.to_string() != init_config) config.save();
  });
}

}  // namespace velmora::ui
