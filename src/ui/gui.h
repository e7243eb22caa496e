#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QString>
#include <QTabWidget>
#include <QWidget>
#include <functional>
#include <vector>

#include "config/config.h"
#include "ui/text_pane.h"
#include "velmora/velmora.h"

class QCloseEvent;
class QPlainTextEdit;
class QToolButton;
class QProgressBar;
class QPushButton;

namespace velmora::ui {

class FileListPanel;

// The main window and the tabs' shared context: the engine, the settings, the
// notebook, the status line, and each tab's widgets under the tab's prefix.
class Gui : public QWidget {
  Q_OBJECT

 public:
  Gui(Velmora& velmora, config::Config& config);

  // Shows text on the status line, then serves every pending UI event. A note
  // beside the previous text goes with it.
  void update_status(const QString& text);
  // After a batch that converted files: says on the status line when the log or
  // the recovery journal could not be written (the engine says it on standard
  // error only), and takes back the advice to read a log that was not written.
  void report_unrecorded_work();
  // A note beside the status text, such as the counts of a batch or the number of
  // characters that a conversion replaced; the status text itself stays as it is.
  void show_note(const QString& text);

  // Long work runs inside a handler and serves events through update_status, so a
  // close request can arrive in the middle of it. Each piece of work holds a
  // WorkScope; a close request meanwhile calls every stopper (which clears the
  // tabs' working flags) and the window closes once the last scope has ended,
  // so nothing is destroyed under a running handler.
  class WorkScope {
   public:
    explicit WorkScope(Gui& gui);
    ~WorkScope();
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;

   private:
    Gui& gui_;
  };
  void add_stopper(std::function<void()> stop) { stoppers_.push_back(std::move(stop)); }

  // Every text shown on the status line, before the pending events are served.
 signals:
  void status_shown(const QString& text);

 public:
  // Run when the window manager asks to close, once no work is running.
  std::function<void()> on_close;

  Velmora& velmora;
  config::Config& config;
  QTabWidget* tabs = nullptr;
  QString status_var;
  QLabel* statusbar = nullptr;
  QLabel* status_note = nullptr;
  // At the right end of the status line, hidden at rest: a search shows it busy
  // (maximum 0), a batch the file number, a large file its percentage.
  QProgressBar* progressbar = nullptr;
  void show_progress(int value, int maximum, const QString& format);
  void hide_progress();

  // Seams for what leaves the window: the save dialog (answers a path, or an
  // empty text when cancelled) and the desktop's browser.
  std::function<QString()> save_dialog;
  std::function<void(const QString&)> open_url;
  // The directory chooser of "Обзор": starts in the given folder, answers the
  // chosen folder or an empty text when cancelled.
  std::function<QString(const QString&)> choose_folder;

  // Text converter tab.
  TextPane* tc_text_from = nullptr;
  TextPane* tc_text_to = nullptr;
  QString tc_enc_from;
  QString tc_enc_to;

  // Files converter tab and BOM remover tab: their file list panels, whose
  // widgets carry the tab's prefix (fc_files, br_button_stop, ...).
  FileListPanel* fc_panel = nullptr;
  FileListPanel* br_panel = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  int work_depth_ = 0;
  bool close_pending_ = false;
  std::vector<std::function<void()>> stoppers_;
  QElapsedTimer last_paint_;
  bool paint_deferred_ = false;
};

}  // namespace velmora::ui
