#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTextBlock>
#include <QTextCursor>
#include <functional>

namespace velmora::ui {

// The text tab's plain-text area, responsive with huge texts.
//
// Qt lays out a paragraph whole, at about a microsecond a character, and again
// after every edit in it and every change of width: a file that is one line of a
// million characters froze the window for seconds at each step. So a line longer
// than max_display_line is shown as several paragraphs joined by soft breaks,
// which belong to the display only: text() and what is copied, cut or dragged
// leave them out, and typing Enter, pasting or dropping never makes one. What the
// pane holds for the program is exactly what was put in or typed.
//
// A huge text is put in piece by piece; between pieces the window's events are
// served through on_progress (the pane is read-only meanwhile, and on_busy lets
// the tab lock its controls). A later set_text or a stop ends an insertion that
// is still running.
//
// Put text in with set_text or insert_text, not with the insertion functions of
// QPlainTextEdit or a QTextCursor: a block made by those would take the format,
// and so the softness, of the block it splits. setPlainText replaces everything
// and is safe, only slow with a huge line.
class TextPane : public QPlainTextEdit {
 public:
  // Longest paragraph that Qt lays out; longer lines are shown cut at about
  // this many characters (after a space when one is near).
  static constexpr qsizetype max_display_line = 10000;
  // Texts up to this size are put in at once; longer ones in pieces of this size.
  static constexpr qsizetype piece_chars = 128 * 1024;

  explicit TextPane(QWidget* parent = nullptr);

  // The whole content, line breaks as "\n", soft breaks left out.
  QString text() const;
  // Replaces the content; not undoable, like setPlainText. False when a later
  // set_text or a stop ended it while it went in piece by piece.
  bool set_text(const QString& text);
  // Replaces the selection (or inserts at the cursor) as one undoable edit, as a
  // paste does.
  void insert_text(const QString& text);
  // Ends an insertion in progress; what is in stays.
  void stop() { ++generation_; }
  // Whether the break in front of this block is a soft one (display only).
  static bool soft_break_before(const QTextBlock& block);

  // Called between the pieces of a huge text with the share done (0 to 100);
  // serves the window's events.
  std::function<void(int percent)> on_progress;
  // True while a huge text is put in piece by piece, then false.
  std::function<void(bool busy)> on_busy;

  void appendPlainText(const QString&) = delete;
  void insertPlainText(const QString&) = delete;

 protected:
  void insertFromMimeData(const QMimeData* source) override;
  QMimeData* createMimeDataFromSelection() const override;
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;

 private:
  // The content between two positions, as text() gives it.
  QString text_between(int from, int to) const;
  // Replaces the selection of `cursor` with the text; in pieces, serving events,
  // when the text is huge. False when a later call or a stop ended it.
  bool put(QTextCursor& cursor, const QString& text, bool undoable);
  // One line (no line break in it) at `cursor`, cut for display when long.
  void put_line(QTextCursor& cursor, QStringView line);

  unsigned long generation_ = 0;
  bool has_soft_breaks_ = false;
};

}  // namespace velmora::ui
