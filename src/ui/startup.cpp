#include "ui/startup.h"

#include "ui/guard.h"

namespace velmora::ui {

namespace {

config::Config& loaded(config::Config& config) {
  config.load();
  return config;
}

}  // namespace

Startup::Startup(const std::string& exe_path)
    : config(exe_path),
      init_config(loaded(config).to_string()),
      log_file(config.log_file()),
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
