#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "ui/guard.h"
#include "ui/gui.h"
#include "ui/tabs.h"
#include "ui/text.h"

namespace velmora::ui::tab_about {

namespace {

// A link: the address in blue, a pointing hand, and a press of the left button
// hands the address to the browser.
class LinkLabel : public QLabel {
 public:
  LinkLabel(Gui& window, const QString& location) : QLabel(location), window_(window) {
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, QColor("blue"));
    setPalette(p);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      const QString location = text();
      guard([this, &location] { window_.open_url(location); });
    }
    QLabel::mousePressEvent(event);
  }

 private:
  Gui& window_;
};

}  // namespace

void init_frame(Gui& window, QWidget* frame) {
  const QString site = QStringLiteral(VELMORA_WEB_SITE);
  const struct {
    const char* caption;
    QString location;
  } rows[] = {
      {"Сайт", site + "/velmora/"},
      {"Github", QStringLiteral(VELMORA_REPOSITORY)},
      // The version goes in as it is, its space included: nothing is escaped.
      {"Оставить отзыв", site + "/feedback/?subject=" + from_utf8(Velmora::get_version())},
  };
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(10, 10, 10, 10);
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  int r = 0;
  for (const auto& row : rows) {
    auto* caption = new QLabel(row.caption);
    caption->setObjectName(QString("about_caption_%1").arg(r));
    caption->setContentsMargins(5, 3, 5, 3);
    grid->addWidget(caption, r, 0, Qt::AlignRight);
    auto* link = new LinkLabel(window, row.location);
    link->setObjectName(QString("about_link_%1").arg(r));
    grid->addWidget(link, r, 1, Qt::AlignLeft);
    ++r;
  }
  // The licence takes a fourth row of the same grid, as plain text: nothing to open.
  auto* caption = new QLabel("Лицензия");
  caption->setObjectName(QString("about_caption_%1").arg(r));
  caption->setContentsMargins(5, 3, 5, 3);
  grid->addWidget(caption, r, 0, Qt::AlignRight);
  auto* licence = new QLabel("GNU GPL версии 3 или любой более поздней версии (GPL-3.0-or-later)");
  licence->setObjectName("about_licence");
  licence->setTextFormat(Qt::PlainText);
  grid->addWidget(licence, r, 1, Qt::AlignLeft);
  layout->addLayout(grid);
  layout->addStretch(1);
  grid->setColumnStretch(2, 1);
}

}  // namespace velmora::ui::tab_about
