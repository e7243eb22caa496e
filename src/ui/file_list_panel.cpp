#include "ui/file_list_panel.h"

#include <sys/stat.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <deque>

#include "ui/controls.h"
#include "ui/guard.h"
#include "ui/gui.h"
#include "ui/text.h"
#include "velmora/walk.h"

namespace velmora::ui {

namespace {

constexpr std::size_t max_open_chars = 1048576;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> local_paths(const QByteArray& uri_list) {
  std::vector<std::string> paths;
  for (QByteArray line : uri_list.split('\n')) {
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    if (!line.toLower().startsWith("file:")) continue;
    QByteArray rest = line.mid(5);
    if (rest.startsWith("//")) {
      // Only this machine's files: no host, or "localhost".
      qsizetype slash = rest.indexOf('/', 2);
      if (slash < 0) continue;
      QByteArray host = rest.mid(2, slash - 2).toLower();
      if (!host.isEmpty() && host != "localhost") continue;
      rest = rest.mid(slash);
    }
    if (!rest.startsWith('/')) continue;
    std::string path;
    bool bad = false;
    for (qsizetype i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '%') {
        int hi = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
        int lo = hi >= 0 ? hex_value(rest[i + 2]) : -1;
        if (lo < 0) {
          bad = true;
          break;
        }
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      } else if (c == '?' || c == '#') {
        break;  // a query or fragment is not part of a file's path
      }
      path += c;
    }
    if (!bad && path.find('\0') == std::string::npos) paths.push_back(std::move(path));
  }
  return paths;
}

// ---------------------------------------------------------------------------
// The entries

FileListModel::FileListModel(QObject* parent) : QAbstractListModel(parent) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, this, guarded([this](auto&&...) { sync(); }));
}

const FileEntry* FileListModel::append(const std::string& path) {
  if (contains(path)) return nullptr;
  auto entry = std::make_shared<const FileEntry>(FileEntry{next_id_++, path, from_utf8(path)});
  listed_.insert(entry->path);
  entries_.push_back(std::move(entry));
  changed();
  return entries_.back().get();
}

long long FileListModel::index_of(const FileEntry& entry, std::size_t hint) const {
  if (hint < entries_.size() && entries_[hint].get() == &entry) return static_cast<long long>(hint);
  // The entries stay sorted by id, whatever was removed.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), entry.id,
                             [](const FileEntryPtr& e, std::uint64_t id) { return e->id < id; });
  if (it == entries_.end() || it->get() != &entry) return -1;
  return it - entries_.begin();
}

std::size_t FileListModel::first_from(std::uint64_t id) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const FileEntryPtr& e, std::uint64_t id) { return e->id < id; });
  return static_cast<std::size_t>(it - entries_.begin());
}

void FileListModel::remove_at(std::size_t i) {
  listed_.erase(entries_[i]->path);
  verdicts_.erase(entries_[i]->id);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  changed();
}

void FileListModel::remove_positions(std::vector<std::size_t> remove) {
  std::sort(remove.begin(), remove.end());
  std::deque<FileEntryPtr> kept;
  std::size_t r = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (r < remove.size() && remove[r] == i) {
      listed_.erase(entries_[i]->path);
      verdicts_.erase(entries_[i]->id);
      while (r < remove.size() && remove[r] == i) ++r;
    } else {
      kept.push_back(std::move(entries_[i]));
    }
  }
  entries_ = std::move(kept);
  changed();
}

void FileListModel::clear() {
  listed_.clear();
  entries_.clear();
  verdicts_.clear();
  restated_.clear();
  reset_ = true;
  changed();
}

void FileListModel::set_verdict(const FileEntry& entry, EntryVerdict verdict) {
  verdicts_[entry.id] = std::move(verdict);
  restated_.push_back(entry.id);
  changed();
}

void FileListModel::clear_verdicts() {
  if (verdicts_.empty()) return;
  for (const auto& [id, verdict] : verdicts_) restated_.push_back(id);
  verdicts_.clear();
  changed();
}

const EntryVerdict* FileListModel::verdict(const FileEntry& entry) const {
  auto it = verdicts_.find(entry.id);
  return it == verdicts_.end() ? nullptr : &it->second;
}

void FileListModel::changed() {
  if (!timer_.isActive()) timer_.start(interval_ms_);
}

void FileListModel::sync() {
  timer_.stop();
  // Bringing the view up to date costs in proportion to the list's length: the
  // longer the list, the rarer, so that a batch spends at most a few per cent on
  // it whatever the length.
  QElapsedTimer clock;
  clock.start();
  struct Measured {
    FileListModel& m;
    QElapsedTimer& clock;
    ~Measured() {
      if (m.lay_out) m.lay_out();
      m.interval_ms_ = static_cast<int>(std::clamp<qint64>(clock.elapsed() * 30, 40, 1000));
    }
  } measured{*this, clock};
  // Rows whose entries have left the list, as runs; shown rows and entries are
  // both in id order, so one pass finds them.
  std::vector<std::pair<std::size_t, std::size_t>> gone;
  std::size_t j = 0;
  if (!reset_) {
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      if (j < entries_.size() && entries_[j] == shown_[i]) {
        ++j;
      } else if (!gone.empty() && gone.back().second + 1 == i) {
        gone.back().second = i;
      } else {
        gone.emplace_back(i, i);
      }
    }
  }
  if (reset_ || gone.size() > 64) {
    beginResetModel();
    shown_ = entries_;
    endResetModel();
    reset_ = false;
  } else {
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
      beginRemoveRows({}, static_cast<int>(it->first), static_cast<int>(it->second));
      shown_.erase(shown_.begin() + static_cast<std::ptrdiff_t>(it->first),
                   shown_.begin() + static_cast<std::ptrdiff_t>(it->second + 1));
      endRemoveRows();
    }
    // What is left of the shown rows is where the entries start; the rest was appended.
    if (shown_.size() < entries_.size()) {
      beginInsertRows({}, static_cast<int>(shown_.size()), static_cast<int>(entries_.size() - 1));
      shown_.insert(shown_.end(), entries_.begin() + static_cast<std::ptrdiff_t>(shown_.size()),
                    entries_.end());
      endInsertRows();
    }
  }
  // One notice for the rows whose verdicts changed: the shown rows are in id order.
  int first = -1, last = -1;
  for (std::uint64_t id : restated_) {
    auto it = std::lower_bound(shown_.begin(), shown_.end(), id,
                               [](const FileEntryPtr& e, std::uint64_t id) { return e->id < id; });
    if (it == shown_.end() || (*it)->id != id) continue;
    int row = static_cast<int>(it - shown_.begin());
    first = first < 0 ? row : std::min(first, row);
    last = std::max(last, row);
  }
  restated_.clear();
  if (first >= 0) emit dataChanged(index(first), index(last));
}

int FileListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

// The verdict goes beside the path on screen. A screen reader gets the path as
// the item's name and the verdict as its description, so it reads each once.
QVariant FileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || static_cast<std::size_t>(index.row()) >= shown_.size()) return {};
  const FileEntry& entry = *shown_[index.row()];
  const EntryVerdict* v = verdicts_.empty() ? nullptr : verdict(entry);
  switch (role) {
    case Qt::DisplayRole:
      return v ? entry.text + " — " + v->shown : entry.text;
    case Qt::AccessibleTextRole:
      return entry.text;
    case Qt::AccessibleDescriptionRole:
      return v ? v->shown : QString();
    case Qt::ToolTipRole:  // the verdict also where a long path pushes it out of sight
      if (!v) return {};
      return v->detail.isEmpty() ? v->shown : v->shown + "\n" + v->detail;
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------
// The list box

namespace {

// Every row is as wide as the widest text with a verdict, or as its own.
class EntryDelegate : public QStyledItemDelegate {
 public:
  explicit EntryDelegate(FileListView* view) : QStyledItemDelegate(view), view_(view) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (int widest = view_->widest_verdict()) {
      int margins = size.width() - option.fontMetrics.horizontalAdvance(index.data().toString());
      size.setWidth(std::max(size.width(), widest + margins));
    }
    return size;
  }

 private:
  FileListView* view_;
};

}  // namespace

FileListView::FileListView(FileListModel* model) : model_(model) {
  setModel(model);
  setItemDelegate(new EntryDelegate(this));
  model->lay_out = [this] { executeDelayedItemsLayout(); };
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setDragDropMode(QAbstractItemView::DropOnly);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
}

void FileListView::dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                               const QList<int>& roles) {
  const QFontMetrics metrics = fontMetrics();
  int widest = widest_verdict_;
  for (int row = top_left.row(); row <= bottom_right.row(); ++row) {
    const QModelIndex at = model_->index(row);
    if (!at.data(Qt::AccessibleDescriptionRole).toString().isEmpty())
      widest = std::max(widest, metrics.horizontalAdvance(at.data().toString()));
  }
  if (widest > widest_verdict_) {
    widest_verdict_ = widest;
    scheduleDelayedItemsLayout();
  }
  QListView::dataChanged(top_left, bottom_right, roles);
}

// Rows that leave keep the width they gave (a wider row costs nothing); a list
// without verdicts gives it up.
void FileListView::reset() {
  if (!model_->has_verdicts()) widest_verdict_ = 0;
  QListView::reset();
}

void FileListView::keyPressEvent(QKeyEvent* event) {
  model_->sync();
  if (event->key() == Qt::Key_Delete) {
    if (on_delete) guard(on_delete);
    return;
  }
  if (event->key() == Qt::Key_A && (event->modifiers() & Qt::ControlModifier)) {
    if (on_select_all) guard(on_select_all);
    return;
  }
  QListView::keyPressEvent(event);
}

void FileListView::mouseDoubleClickEvent(QMouseEvent* event) {
  QListView::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton && on_open) guard(on_open);
}

// A file manager's drag offers a move or a copy; the list takes it either way.
// The default drag handling of an item view would refuse it.
static void accept_files(QDropEvent* event) {
  if (event->mimeData()->hasFormat("text/uri-list"))
    event->acceptProposedAction();
  else
    event->ignore();
}

void FileListView::dragEnterEvent(QDragEnterEvent* event) {
  accept_files(event);
}

void FileListView::dragMoveEvent(QDragMoveEvent* event) {
  accept_files(event);
}

void FileListView::dropEvent(QDropEvent* event) {
  if (!event->mimeData()->hasFormat("text/uri-list")) return event->ignore();
  event->acceptProposedAction();
  if (on_drop) {
    std::vector<std::string> paths = local_paths(event->mimeData()->data("text/uri-list"));
    guard([&] { on_drop(std::move(paths)); });
  }
}

// ---------------------------------------------------------------------------
// The panel

FileListPanel::FileListPanel(Gui& window, QWidget* frame, std::string_view section,
                             const QString& prefix)
    : QObject(frame), window_(window), section_(window.config[section]) {
  auto* page = new QVBoxLayout(frame);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  auto* form = new QWidget;
  form->setObjectName("search_form");
  search_form = new QGridLayout(form);
  search_form->setContentsMargins(10, 10, 10, 0);
  search_form->setSpacing(0);
  search_form->setColumnStretch(1, 1);
  page->addWidget(form);

  auto* path_label = new QLabel("П&уть поиска");
  path = new QLineEdit(from_utf8(section_.get("path")));
  path->setObjectName(prefix + "path");
  path_label->setBuddy(path);
  button_opendir = new QPushButton("&Обзор");
  button_opendir->setObjectName(prefix + "button_opendir");
  search_form->addWidget(path_label, 0, 0, Qt::AlignRight);
  search_form->addLayout(with_margins(path, 5, 0, 5, 0), 0, 1);
  search_form->addLayout(with_margins(button_opendir, 5, 0, 5, 5), 0, 2);

  auto* mask_label = new QLabel("&Маска");
  mask = new QLineEdit(from_utf8(section_.get("mask")));
  mask->setObjectName(prefix + "mask");
  mask_label->setBuddy(mask);
  button_search = new QPushButton("&Найти");
  button_search->setObjectName(prefix + "button_search");
  button_stop = new QPushButton("Ос&тановить");
  button_stop->setObjectName(prefix + "button_stop");
  button_stop->setEnabled(false);
  search_form->addWidget(mask_label, 1, 0, Qt::AlignRight);
  search_form->addLayout(with_margins(mask, 5, 0, 5, 0), 1, 1);
  search_form->addLayout(with_margins(button_search, 5, 0, 5, 5), 1, 2);
  search_form->addLayout(with_margins(button_stop, 5, 0, 5, 0), 1, 3);

  auto* handle_files = new QGroupBox("Обработка файлов");
  handle_files->setObjectName("handle_files");
  auto* around = new QVBoxLayout;
  around->setContentsMargins(10, 5, 10, 10);
  around->addWidget(handle_files);
  page->addLayout(around, 1);
  auto* inside = new QVBoxLayout(handle_files);
  inside->setContentsMargins(10, 5, 10, 10);
  inside->setSpacing(0);
  buttons_bar1 = new QHBoxLayout;
  buttons_bar1->setObjectName("buttons_bar1");
  buttons_bar1->setContentsMargins(0, 0, 0, 0);
  buttons_bar1->setSpacing(0);
  inside->addLayout(buttons_bar1);
  buttons_bar2 = new QHBoxLayout;
  buttons_bar2->setObjectName("buttons_bar2");
  buttons_bar2->setContentsMargins(0, 5, 0, 5);
  buttons_bar2->setSpacing(0);
  inside->addLayout(buttons_bar2);

  model = new FileListModel(this);
  files = new FileListView(model);
  files->setObjectName(prefix + "files");
  files->setAccessibleName("Файлы");
  inside->addWidget(files, 1);
  summary = new QLabel;
  summary->setObjectName(prefix + "summary");
  summary->setTextFormat(Qt::PlainText);
  summary->hide();
  inside->addLayout(with_margins(summary, 0, 5, 0, 0));

  // Every change of the text reaches the settings, whoever made it.
  connect(path, &QLineEdit::textChanged, this,
          guarded([this](const QString& text) { section_.set("path", to_utf8(text)); }));
  connect(mask, &QLineEdit::textChanged, this,
          guarded([this](const QString& text) { section_.set("mask", to_utf8(text)); }));
  auto search = guarded([this](auto&&...) { find_files(); });
  connect(path, &QLineEdit::returnPressed, this, search);
  connect(mask, &QLineEdit::returnPressed, this, search);
  connect(button_search, &QPushButton::clicked, this, search);
  connect(button_opendir, &QPushButton::clicked, this,
          guarded([this](auto&&...) { select_path(); }));
  connect(button_stop, &QPushButton::clicked, this, guarded([this](auto&&...) { stop_working(); }));
  files->on_delete = [this] { delete_selected(); };
  files->on_select_all = [this] { select_all(); };
  files->on_open = [this] { open_file(); };
  // Taken after the drop has been answered, so the file manager is not kept
  // waiting while a dropped folder is searched.
  files->on_drop = [this](std::vector<std::string> dropped) {
    QTimer::singleShot(0, this, guarded([this, dropped](auto&&...) { drop_files(dropped); }));
  };
  window.add_stopper([this] { stop_working(); });
}

std::vector<std::string> FileListPanel::paths() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < model->size(); ++i) out.push_back(model->at(i)->path);
  return out;
}

void FileListPanel::disable_controls(bool disabled) {
  for (QWidget* control : profile_.controls)
    control->setEnabled(control == button_stop ? disabled : !disabled);
  working = disabled;
}

void FileListPanel::enter() {
  if (depth_++ == 0) disable_controls(true);
}

void FileListPanel::leave() {
  if (--depth_ == 0) {
    disable_controls(false);
    model->sync();
    window_.hide_progress();
  }
}

bool FileListPanel::accepts(const std::string& path) const {
  if (!profile_.accept) return true;
  try {
    return profile_.accept(path);
  } catch (const std::exception&) {
    return false;  // a file that cannot be tested is skipped like one that fails the test
  }
}

void FileListPanel::add_path(const std::string& path, long long& found) {
  if (!model->contains(path) && accepts(path)) {
    const FileEntry* entry = model->append(path);
    ++found;
    window_.update_status("Добавлен файл: " + entry->text);
  } else {
    window_.update_status("Пропущен файл: " + from_utf8(path));
  }
}

void FileListPanel::search(const std::string& folder, const std::string& mask_text, bool recursive,
                           long long& found) {
  const QString flat_message = "Поиск в " + from_utf8(folder);
  walk_folder(
      folder, mask_text, recursive,
      [&](const std::string& at) {
        window_.update_status(recursive ? "Поиск в " + from_utf8(at) : flat_message);
        return working;
      },
      [&](const std::string& path) { add_path(path, found); });
}

void FileListPanel::find_files(const std::string& folder) {
  Gui::WorkScope scope(window_);
  const std::string start = folder.empty() ? to_utf8(path->text()) : folder;
  long long found = 0;
  {
    Busy busy(*this);
    window_.show_progress(0, 0, QString());
    const std::string mask_text = to_utf8(mask->text());
    search(start, mask_text, !profile_.recursive || profile_.recursive(), found);
  }
  window_.update_status("Добавлено файлов: " + QString::number(found));
}

void FileListPanel::convert_files() {
  run_batch(false);
}

void FileListPanel::check_files() {
  run_batch(true);
}

namespace {

// The engine's note for the second path to one file in a batch.
constexpr std::string_view seen_before = "Файл уже обработан в этом пакете";

// What a result says about its file, shortly: the charset used or found, and
// what the batch does, or did, with the file.
EntryVerdict describe(const Result& result, const QString& will_change) {
  QString what;
  switch (result.verdict) {
    case Verdict::convert:
      what = will_change;
      break;
    case Verdict::unchanged:
      what = result.note == seen_before ? "без изменений: этот файл уже встречен в списке"
                                        : "без изменений";
      break;
    case Verdict::already_utf8:
      what = "уже в UTF-8";
      break;
    case Verdict::binary:
      what = "не текст";
      break;
    case Verdict::lossy:
      what = (result.success ? will_change + ", потери: " : QString("потери: ")) +
             QString::number(result.losses.total());
      break;
    case Verdict::error:
      what = "ошибка: " + from_utf8(result.error.value_or(std::string()));
      break;
  }
  EntryVerdict verdict;
  verdict.shown = result.charset.empty() ? what : from_utf8(result.charset) + ", " + what;
  verdict.detail = from_utf8(result.error ? *result.error : result.note);
  return verdict;
}

}  // namespace

// The batch as the engine runs it (velmora/batch.h): each entry is handed over as
// the loop reaches it, and what the engine reports for it is shown when it comes,
// for a small file once its group is on disk. Entries are taken in the order in
// which they were added, the next one afresh after every status message, so that
// entries removed meanwhile are left out and entries added meanwhile join.
void FileListPanel::run_batch(bool check_only) {
  if (batch_running_) return;  // one batch or check of a tab at a time
  Gui::WorkScope scope(window_);
  std::size_t handled = 0;
  long long changed = 0, unchanged = 0, left = 0;
  {
    batch_running_ = true;
    struct Running {
      bool& flag;
      ~Running() { flag = false; }
    } running{batch_running_};
    Busy busy(*this);
    // The verdicts and counts shown are those of this run only.
    model->clear_verdicts();
    summary->hide();
    BatchChoices choices = profile_.choices();
    choices.check_only = check_only;
    // Handed to the engine, their results still to come, in order; each is held
    // until then, as the list may be edited meanwhile.
    std::deque<FileEntryPtr> taken;
    auto on_result = [&](const std::string&, const Result& result) {
      const FileEntryPtr entry = std::move(taken.front());
      taken.pop_front();
      ++handled;
      if (!result.success)
        ++left;
      else if (result.verdict == Verdict::unchanged)
        ++unchanged;
      else
        ++changed;
      long long now = model->index_of(*entry, 0);
      if (now < 0) return;  // removed from the list meanwhile
      if (result.success && !check_only)
        model->remove_at(static_cast<std::size_t>(now));
      else
        model->set_verdict(*entry, describe(result, profile_.will_change));
    };
    Batch batch(
        window_.velmora, std::move(choices),
        [this](const std::string& text) { return on_progress(text); }, on_result);
    const QString starting = check_only ? "Проверка файла: " : "Обработка файла: ";
    std::uint64_t next = 0;  // entries added as this id or later are still to come
    while (working) {
      const std::size_t at = model->first_from(next);
      if (at == model->size()) break;
      const FileEntryPtr entry = model->at(at);
      next = entry->id + 1;
      const int before = static_cast<int>(handled + taken.size());
      window_.show_progress(before, before + static_cast<int>(model->size() - at), "%v / %m");
      window_.update_status(starting + entry->text);
      taken.push_back(entry);
      batch.add(entry->path);
    }
    // A stop or a close request ends the batch here: what waits in its group is
    // finished, never left half done.
    batch.finish();
  }
  if (check_only)
    window_.update_status("Проверка завершена");
  else
    window_.update_status(left > 0 ? "При обработке файлов возникли ошибки, обратитесь к логу "
                                     "для подробностей"
                                   : "Обработка завершена");
  if (handled > 0) {
    summary->setText(QString("%1: %2 · без изменений: %3 · %4: %5")
                         .arg(check_only ? profile_.will_change_count : profile_.changed_count)
                         .arg(changed)
                         .arg(unchanged)
                         .arg(check_only ? "будет оставлено" : "оставлено")
                         .arg(left));
    summary->show();
  }
}

bool FileListPanel::on_progress(const std::string& text) {
  // A large file's messages end in its percentage ("...: 42.5%"): the bar follows it.
  if (text.ends_with('%')) {
    std::size_t space = text.rfind(' ');
    std::size_t from = space == std::string::npos ? 0 : space + 1;
    double share = 0;  // the engine's own format, whatever the locale's decimal sign
    std::from_chars(text.data() + from, text.data() + text.size() - 1, share);
    window_.show_progress(static_cast<int>(share * 10), 1000, "%p%");
  }
  window_.update_status(from_utf8(text));
  return working;
}

void FileListPanel::select_path() {
  QString chosen = window_.choose_folder(path->text());
  if (!chosen.isEmpty()) path->setText(chosen);
}

void FileListPanel::clear_files() {
  model->clear();
  model->sync();
  window_.update_status("Список очищен");
}

void FileListPanel::delete_selected() {
  model->sync();
  std::vector<std::size_t> rows;
  for (const QModelIndex& index : files->selectionModel()->selectedIndexes())
    rows.push_back(static_cast<std::size_t>(index.row()));
  model->remove_positions(rows);
  model->sync();
  window_.update_status("Удалено файлов из списка: " + QString::number(rows.size()));
}

void FileListPanel::select_all() {
  model->sync();
  files->selectAll();
}

void FileListPanel::open_file() {
  model->sync();
  std::vector<int> rows;
  for (const QModelIndex& index : files->selectionModel()->selectedIndexes())
    rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  std::vector<FileEntryPtr> chosen;
  for (int row : rows) chosen.push_back(model->at(static_cast<std::size_t>(row)));
  for (const FileEntryPtr& entry : chosen) {
    try {
      std::u32string text = profile_.read(entry->path);
      // Another file opened meanwhile (a huge text goes in piece by piece) took its place.
      if (!window_.tc_text_from->set_text(from_engine(text))) continue;
      window_.tabs->setCurrentIndex(0);
      window_.update_status(
          QString("Открыт файл %1 в кодировке %2").arg(entry->text, profile_.encoding()));
    } catch (const std::exception& e) {
      window_.update_status("Ошибка: " + QString::fromUtf8(e.what()));
    }
  }
}

void FileListPanel::drop_files(const std::vector<std::string>& dropped) {
  for (const std::string& item : dropped) {
    struct stat st;
    if (::stat(item.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      find_files(item);
    } else if (S_ISREG(st.st_mode) && !model->contains(item) && accepts(item)) {
      const FileEntry* entry = model->append(item);
      if (depth_ == 0) model->sync();
      window_.update_status("Добавлен файл: " + entry->text);
    }
  }
}

}  // namespace velmora::ui
