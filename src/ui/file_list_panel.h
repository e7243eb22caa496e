#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "velmora/batch.h"
#include "velmora/velmora.h"

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMimeData;
class QPushButton;

namespace velmora::ui {

class Gui;

// One listed file: the path's exact bytes and the text shown for them. Entries
// are never changed; the same path listed again is a new entry.
struct FileEntry {
  std::uint64_t id;  // grows with every entry added, so the list is sorted by it
  std::string path;
  QString text;
};
using FileEntryPtr = std::shared_ptr<const FileEntry>;

// What the last check or batch found for a listed file: the short verdict shown
// beside its path, and the engine's whole description of it.
struct EntryVerdict {
  QString shown;
  QString detail;
};

// The list's entries, and what the list view shows of them. A batch over a long
// list changes it once per file; telling the view of every change would cost a
// layout of the whole list each time, so the view is brought up to date at most
// every few frames (and at once before anything reads it through the view).
class FileListModel : public QAbstractListModel {
 public:
  FileListModel(QObject* parent);

  std::size_t size() const { return entries_.size(); }
  const FileEntryPtr& at(std::size_t i) const { return entries_[i]; }
  bool contains(std::string_view path) const { return listed_.count(path) != 0; }
  // Appends when not listed yet; answers the new entry, or nullptr.
  const FileEntry* append(const std::string& path);
  // Where the entry stands now, or -1 when it has left the list.
  long long index_of(const FileEntry& entry, std::size_t hint) const;
  // Where the first entry stands that was added as `id` or later (size() when none).
  std::size_t first_from(std::uint64_t id) const;
  void remove_at(std::size_t i);
  // Removes every entry whose position `remove` names (sorted or not).
  void remove_positions(std::vector<std::size_t> remove);
  void clear();

  // The verdict shown beside a listed entry, until the entry leaves the list or
  // the verdicts are cleared.
  void set_verdict(const FileEntry& entry, EntryVerdict verdict);
  void clear_verdicts();
  bool has_verdicts() const { return !verdicts_.empty(); }
  const EntryVerdict* verdict(const FileEntry& entry) const;

  // Brings the rows that the view shows up to date with the entries.
  void sync();
  // Lays the view out at once after a sync, so that its cost is measured too.
  std::function<void()> lay_out;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  void changed();

  std::deque<FileEntryPtr> entries_;
  std::unordered_set<std::string_view> listed_;               // views into the entries' paths
  std::deque<FileEntryPtr> shown_;                            // the rows the view knows of
  std::unordered_map<std::uint64_t, EntryVerdict> verdicts_;  // by entry id
  std::vector<std::uint64_t> restated_;  // entries whose verdict changed since the sync
  std::uint64_t next_id_ = 0;
  bool reset_ = false;  // the view is to be told of a wholesale change
  QTimer timer_;
  int interval_ms_ = 40;
};

// The list box: extended selection, Delete, Control-a, double click and drops of
// files from the desktop. What they do is the panel's.
class FileListView : public QListView {
 public:
  explicit FileListView(FileListModel* model);

  std::function<void()> on_delete, on_select_all, on_open;
  std::function<void(std::vector<std::string>)> on_drop;

  // The width of the widest text with a verdict: rows are as wide as the last
  // one (uniform sizes keep a long list fast), and a verdict must not be cut off.
  int widest_verdict() const { return widest_verdict_; }

 protected:
  void dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                   const QList<int>& roles) override;
  void reset() override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  FileListModel* model_;
  int widest_verdict_ = 0;
};

// The local paths of a text/uri-list, in order, as exact bytes: percent escapes
// are decoded here because QUrl would turn bytes that are not UTF-8 (names from
// old windows-1251 or KOI8-R archives) into U+FFFD. Other URIs are left out.
std::vector<std::string> local_paths(const QByteArray& uri_list);

// What sets the two file tabs apart. The tab builds its own controls into the
// panel's places and then hands the panel its profile.
struct PanelProfile {
  std::function<bool()> recursive;  // walk the tree, or list the one folder
  // Per-file filter for found and dropped files; empty: every file passes.
  std::function<bool(const std::string& path)> accept;
  // What the batch does to each file, read when it starts (the controls that
  // choose it are disabled while it runs); a check sets check_only.
  std::function<BatchChoices()> choices;
  // What the batch does to a file, in the verdict and in the counts.
  QString will_change = "будет перекодирован";
  QString changed_count = "Перекодировано";
  QString will_change_count = "Будет перекодировано";
  // Reads a listed file for the text tab, and the encoding the status line names.
  std::function<std::u32string(const std::string& path)> read;
  std::function<QString()> encoding;
  // Disabled while the tab works, in this order; the stop button among them takes
  // the opposite state.
  std::vector<QWidget*> controls;
};

// The search form, the frame "Обработка файлов" and the list, with the search,
// the batch and the list's own operations; one per file tab.
class FileListPanel : public QObject {
 public:
  // Builds the common controls into `frame`, named with `prefix`, and reads
  // `path` and `mask` of the settings `section`.
  FileListPanel(Gui& window, QWidget* frame, std::string_view section, const QString& prefix);
  void set_profile(PanelProfile profile) { profile_ = std::move(profile); }

  QGridLayout* search_form = nullptr;
  QHBoxLayout* buttons_bar1 = nullptr;
  QHBoxLayout* buttons_bar2 = nullptr;
  QLineEdit* path = nullptr;
  QLineEdit* mask = nullptr;
  QPushButton* button_opendir = nullptr;
  QPushButton* button_search = nullptr;
  QPushButton* button_stop = nullptr;
  FileListView* files = nullptr;
  FileListModel* model = nullptr;
  // Under the list: what the last check or batch of the tab counted. The status
  // line keeps its own texts, and another tab's message does not take this away.
  QLabel* summary = nullptr;
  bool working = false;

  // The list's paths, in order.
  std::vector<std::string> paths() const;

  void find_files(const std::string& folder = {});
  void disable_controls(bool disabled);
  void stop_working() { working = false; }
  void select_path();
  void convert_files();
  // The batch without writing: each listed file gets the verdict that the batch
  // would reach, and none leaves the list.
  void check_files();
  void clear_files();
  void delete_selected();
  void select_all();
  void open_file();
  void drop_files(const std::vector<std::string>& dropped);
  bool on_progress(const std::string& text);

 private:
  // Searches and batches nest (a drop or a Return during a batch): only the
  // outermost one returns the tab to rest.
  void enter();
  void leave();
  class Busy {
   public:
    explicit Busy(FileListPanel& panel) : panel_(panel) { panel_.enter(); }
    ~Busy() { panel_.leave(); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    FileListPanel& panel_;
  };
  void run_batch(bool check_only);
  void search(const std::string& folder, const std::string& mask_text, bool recursive,
              long long& found);
  void add_path(const std::string& path, long long& found);
  bool accepts(const std::string& path) const;

  Gui& window_;
  config::SectionView section_;
  PanelProfile profile_;
  int depth_ = 0;
  bool batch_running_ = false;
};

}  // namespace velmora::ui
