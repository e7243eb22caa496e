#include "velmora/walk.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

namespace velmora {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Hands `each` every entry of the folder but "." and "..", in the system's order;
// false when the folder cannot be listed.
template <typename Each>
bool for_each_entry(const std::string& folder, Each each) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir.get())) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    each(*e);
  }
  return true;
}

// One folder's entries: its sub-folders, and the entries that the search may list.
struct Listing {
  std::vector<std::string> folders, files;
};

bool read_folder(const std::string& folder, Listing& out) {
  return for_each_entry(folder, [&](const dirent& e) {
    const char* name = e.d_name;
    unsigned char type = e.d_type;
    struct stat st;
    if (type == DT_UNKNOWN) {
      if (::lstat(join_path(folder, name).c_str(), &st) != 0) return;
      type = IFTODT(st.st_mode);
    }
    if (type == DT_DIR) {
      out.folders.emplace_back(name);
    } else if (type == DT_REG) {
      out.files.emplace_back(name);
    } else if (type == DT_LNK) {
      if (::stat(join_path(folder, name).c_str(), &st) != 0 || S_ISREG(st.st_mode))
        out.files.emplace_back(name);
    }
  });
}

bool walk_tree(const std::string& folder, const std::string& mask,
               const std::function<bool(const std::string&)>& visiting,
               const std::function<void(const std::string&)>& found) {
  Listing listing;
  if (!read_folder(folder, listing)) return true;
  for (const std::string& sub : listing.folders)
    if (!walk_tree(join_path(folder, sub.c_str()), mask, visiting, found)) return false;
  const bool go_on = visiting(folder);
  for (const std::string& name : listing.files)
    if (mask_matches(mask, name.c_str())) found(join_path(folder, name.c_str()));
  return go_on;
}

// "*" and literal bytes only: byte for byte is then the same as character by
// character, and skips the conversion to wide characters that fnmatch makes in
// a UTF-8 locale for every name of a search.
bool star_matches(const char* p, const char* n) {
  const char *star = nullptr, *resume = nullptr;
  while (*n) {
    if (*p == '*') {
      star = ++p;
      resume = n;
    } else if (*p == *n) {
      ++p, ++n;
    } else if (star) {
      p = star;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == 0;
}

}  // namespace

std::string join_path(const std::string& folder, const char* name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + '/' + name;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool mask_matches(const std::string& mask, const char* name) {
  if (mask.empty()) return true;
  if (mask.find_first_of("?[") == std::string::npos) return star_matches(mask.c_str(), name);
  // No FNM_PERIOD: "*" matches a leading dot. No escapes: a backslash is itself.
  return ::fnmatch(mask.c_str(), name, FNM_NOESCAPE) == 0;
}

bool walk_folder(const std::string& folder, const std::string& mask, bool recursive,
                 const std::function<bool(const std::string& folder)>& visiting,
                 const std::function<void(const std::string& path)>& found) {
  if (recursive) return walk_tree(folder, mask, visiting, found);
  std::vector<std::string> names;
  for_each_entry(folder, [&](const dirent& e) { names.emplace_back(e.d_name); });
  for (const std::string& name : names) {
    visiting(folder);
    std::string file = join_path(folder, name.c_str());
    if (is_regular_file(file) && mask_matches(mask, name.c_str())) found(file);
  }
  return true;
}

}  // namespace velmora
