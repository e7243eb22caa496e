#include "ui/gui.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QProgressBar>
#include <QProxyStyle>
#include <QTabBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/guard.h"
#include "ui/tabs.h"

namespace velmora::ui {

namespace {

// Tab captions get 7 pixels left and right and 4 above and below, in whatever
// style the desktop uses; a style sheet would replace the native look instead.
class TabCaptionStyle : public QProxyStyle {
 public:
  explicit TabCaptionStyle(QObject* parent) { setParent(parent); }
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    if (metric == PM_TabBarTabHSpace) return 2 * 7;
    if (metric == PM_TabBarTabVSpace) return 2 * 4;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
};

// The status line sits in a box without a layout, one line of text high. A new
// text then neither has the window laid out again nor its size measured: with a
// message for every file found, that would cost more than the search itself.
class StatusBox : public QWidget {
 public:
  explicit StatusBox(QWidget* parent)
      : QWidget(parent),
        label(new QLabel(this)),
        note(new QLabel(this)),
        progress(new QProgressBar(this)) {
    for (QLabel* l : {label, note}) {
      l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      l->setLineWidth(1);
      l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      l->setTextFormat(Qt::PlainText);
    }
    label->setObjectName("statusbar");
    note->setObjectName("status_note");
    note->hide();
    label->setText("Ag");
    setFixedHeight(label->sizeHint().height());
    label->clear();
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    progress->setObjectName("progressbar");
    progress->setTextVisible(true);
    progress->hide();
  }
  QLabel* const label;
  QLabel* const note;
  QProgressBar* const progress;

  // The note and the bar take the right end of the line while they show; the
  // note as wide as its text, up to half the line.
  void place() {
    int bar = progress->isVisibleTo(this) ? std::min(200, width() / 3) : 0;
    int right = bar ? bar + 4 : 0;
    int aside = 0;
    if (note->isVisibleTo(this)) {
      aside = std::min(note->sizeHint().width(), (width() - right) / 2);
      note->setGeometry(width() - right - aside, 0, aside, height());
      aside += 4;
    }
    label->setFixedSize(width() - right - aside, height());
    if (bar) progress->setGeometry(width() - bar, 0, bar, height());
  }

 protected:
  // Fixed sizes: a new text does not even ask this box to lay itself out.
  void resizeEvent(QResizeEvent*) override { place(); }
};

}  // namespace

Gui::Gui(Velmora& engine, config::Config& settings) : velmora(engine), config(settings) {
  save_dialog = [this] { return QFileDialog::getSaveFileName(this); };
  open_url = [](const QString& location) { QDesktopServices::openUrl(QUrl(location)); };
  choose_folder = [this](const QString& start) {
    return QFileDialog::getExistingDirectory(this, QString(), start);
  };
  setWindowTitle(QString::fromStdString(Velmora::get_version()));
  // The launcher's icon; under Wayland the desktop entry's name is how the
  // desktop finds it for the task bar.
  setWindowIcon(QIcon(QStringLiteral(":/org.example.velmora.svg")));
  QGuiApplication::setDesktopFileName(QStringLiteral("org.example.velmora"));

  auto* layout = new QVBoxLayout(this);
  // Notebook: 10 left, right and above, 3 below; status line: 10 left, right, below.
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(3);

  tabs = new QTabWidget(this);
  tabs->setObjectName("tabs");
  tabs->tabBar()->setStyle(new TabCaptionStyle(tabs));
  layout->addWidget(tabs, 1);

  struct Page {
    const char* caption;
    void (*init_frame)(Gui&, QWidget*);
    bool themed;
  };
  const Page pages[] = {
      {"Перекодировать текст", tab_text_converter::init_frame, false},
      {"Перекодировать файлы", tab_files_converter::init_frame, true},
      {"Убрать BOM", tab_bom_remover::init_frame, true},
      {"О программе", tab_about::init_frame, true},
  };
  for (const auto& page : pages) {
    QWidget* frame = page.themed ? new QWidget(tabs) : new QFrame(tabs);
    tabs->addTab(frame, QString::fromUtf8(page.caption));
    page.init_frame(*this, frame);
  }

  auto* status_box = new StatusBox(this);
  statusbar = status_box->label;
  status_note = status_box->note;
  progressbar = status_box->progress;
  layout->addWidget(status_box, 0);

  setMinimumSize(800, 500);
  resize(800, 500);
  tabs->setCurrentIndex(1);
}

void Gui::update_status(const QString& text) {
  status_var = text;
  statusbar->setText(status_var);
  if (!status_note->isHidden()) show_note(QString());
  emit status_shown(status_var);
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void Gui::report_unrecorded_work() {
  const Velmora::Unrecorded missing = velmora.unrecorded();
  if (missing.description.empty()) return;
  QString text = status_var;
  // The list keeps each file's reason; a log that was not written holds none.
  if (missing.log &&
      text == "При обработке файлов возникли ошибки, обратитесь к логу для подробностей")
    text = "При обработке файлов возникли ошибки, подробности в списке";
  update_status(text + "; " + QString::fromStdString(missing.description));
}

void Gui::show_note(const QString& text) {
  status_note->setText(text);
  status_note->setVisible(!text.isEmpty());
  static_cast<StatusBox*>(status_note->parentWidget())->place();
}

void Gui::show_progress(int value, int maximum, const QString& format) {
  if (progressbar->maximum() != maximum) progressbar->setRange(0, maximum);
  if (progressbar->format() != format) progressbar->setFormat(format);
  progressbar->setValue(value);
  if (!progressbar->isVisibleTo(this)) {
    progressbar->show();
    static_cast<StatusBox*>(progressbar->parentWidget())->place();
  }
}

void Gui::hide_progress() {
  if (!progressbar->isVisibleTo(this)) return;
  progressbar->hide();
  static_cast<StatusBox*>(progressbar->parentWidget())->place();
}

Gui::WorkScope::WorkScope(Gui& gui) : gui_(gui) {
  ++gui_.work_depth_;
}

Gui::WorkScope::~WorkScope() {
  if (--gui_.work_depth_ == 0 && gui_.close_pending_) {
    // Closed from the event loop, after the handler that held this scope returned.
    QTimer::singleShot(0, &gui_, [g = &gui_] { g->close(); });
  }
}

// While work runs, every status message serves all pending events, and painting
// the window for each of thousands of messages would cost more than the work.
// The window is painted at most once a frame then; input is served as before.
bool Gui::event(QEvent* event) {
  if (event->type() == QEvent::UpdateRequest) {
    constexpr qint64 frame_ms = 16;
    if (work_depth_ > 0 && last_paint_.isValid() && last_paint_.elapsed() < frame_ms) {
      if (!paint_deferred_) {
        paint_deferred_ = true;
        QTimer::singleShot(frame_ms - last_paint_.elapsed(), this, [this] {
          paint_deferred_ = false;
          QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest),
                                      Qt::LowEventPriority);
        });
      }
      return true;
    }
    last_paint_.restart();
  }
  return QWidget::event(event);
}

void Gui::closeEvent(QCloseEvent* event) {
  if (work_depth_ > 0) {
    close_pending_ = true;
    for (auto& stop : stoppers_) guard(stop);
    event->ignore();
    return;
  }
  close_pending_ = false;
  if (on_close) guard(on_close);
  event->accept();
}

}  // namespace velmora::ui
