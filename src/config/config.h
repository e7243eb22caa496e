#pragma once

#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/error.h"

namespace velmora::config {

// The file that the build writes beside the programs it makes (see Config).
inline constexpr std::string_view build_folder_marker = "velmora-build-folder";

// One section of the settings object: keys (lower case) in their order, values as stored.
struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> items;

  const std::string* find(std::string_view key) const;
};

class Config;

// A live view of one section: reads expand the value as it stands at that moment,
// stores go straight into the settings object.
class SectionView {
 public:
  SectionView(Config& config, Section& section) : config_(&config), section_(&section) {}

  // The expanded value; a key that neither the section nor "DEFAULT" holds is an error.
  std::string get(std::string_view key) const;
  // Folds the key, applies the store check, then replaces or appends the value.
  void set(std::string_view key, std::string_view value);
  const std::string& name() const { return section_->name; }

 private:
  Config* config_;
  Section* section_;
};

// The settings component: the module values derived from the executable's path,
// and the one settings object of the run.
class Config {
 public:
  // exe_path: the program's executable; empty means the running executable.
  // The settings file and the log stay beside the executable, named after it, only
  // in a build folder: one that holds build_folder_marker, which the build writes
  // beside the programs it makes. Every other copy counts as installed, whoever
  // runs it and whether or not its folder is writable: the settings go to the
  // XDG folders of the user who runs it, $XDG_CONFIG_HOME/velmora/velmora.ini, the
  // log (and the journal beside it) to $XDG_STATE_HOME/velmora/, and the home
  // folder becomes the default folder to search. Decided here, once. Throws Error
  // when an installed copy finds no home folder.
  explicit Config(std::string exe_path = {});

  const std::string& application_name() const { return application_name_; }
  const std::string& application_path() const { return application_path_; }
  const std::string& config_file() const { return config_file_; }
  // The conversion log's path: beside the settings file's place (see the constructor).
  const std::string& log_file() const { return log_file_; }
  // Whether the settings and the log live beside the executable.
  bool beside_executable() const { return beside_executable_; }

  // Reads config_file over the current content. A file that cannot be opened is
  // passed over; every other failure throws Error.
  void load();
  // Replaces config_file with the settings object; throws Error on failure, and
  // then the old file stays as it was.
  void save() const;
  // Every ordinary section with every key's expanded value: compare, never show.
  std::string to_string() const;

  SectionView operator[](std::string_view section);
  std::vector<std::string> section_names() const;

  // Expands value as read from section (level 1 is the value itself).
  std::string expand(const Section& section, std::string_view value) const;

 private:
  friend class SectionView;
  Section* find_section(std::string_view name);
  Section& add_section(std::string name);
  std::string expand_at(const Section& section, std::string_view value, int level) const;
  const std::string* lookup(const Section& section, std::string_view key) const;

  std::string application_name_;
  std::string application_path_;
  std::string config_file_;
  std::string log_file_;
  bool beside_executable_ = true;
  // The line of the settings file that set each key, by section and key.
  std::map<std::pair<std::string, std::string>, std::size_t> key_lines_;
  std::list<Section> sections_;  // a list keeps every live view's section where it is
  Section defaults_{"DEFAULT", {}};
};

// Makes the folder and its missing parents, for the user alone; existing ones
// are kept. Throws Error naming the folder that could not be made.
void make_folders(const std::string& path);

// The executable's path as the system reports it.
std::string running_executable();
// The character set of the user's locale, as nl_langinfo reports it.
std::string locale_charset();
// Store check: throws Error when a "%" remains after removing "%%" and every
// complete "%(name)s".
void check_store(std::string_view key, std::string_view value);

}  // namespace velmora::config
