#include "ui/text_pane.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <vector>

namespace velmora::ui {

namespace {

// Marks a block whose break before it is soft: there for the display only.
constexpr int soft_property = QTextFormat::UserProperty + 0x56;

bool is_soft(const QTextBlock& block) {
  return block.blockFormat().boolProperty(soft_property);
}

QTextBlockFormat format_of(const QTextCursor& cursor, bool soft) {
  QTextBlockFormat format = cursor.blockFormat();
  if (soft)
    format.setProperty(soft_property, true);
  else
    format.clearProperty(soft_property);
  return format;
}

// A line break as QTextCursor::insertText takes one: CR LF, CR, LF, U+2029, and
// the frame marks; its length, or 0.
qsizetype break_at(QStringView text, qsizetype i) {
  const QChar c = text[i];
  if (c == u'\r') return i + 1 < text.size() && text[i + 1] == u'\n' ? 2 : 1;
  if (c == u'\n' || c == QChar::ParagraphSeparator || c == QChar(0xFDD0) || c == QChar(0xFDD1))
    return 1;
  return 0;
}

}  // namespace

TextPane::TextPane(QWidget* parent) : QPlainTextEdit(parent) {}

bool TextPane::soft_break_before(const QTextBlock& block) {
  return is_soft(block);
}

QString TextPane::text() const {
  return text_between(0, document()->characterCount() - 1);
}

QString TextPane::text_between(int from, int to) const {
  QString raw = document()->toRawText();
  to = std::min<int>(to, static_cast<int>(raw.size()));
  from = std::clamp(from, 0, to);
  // Soft breaks are the separators in front of soft blocks.
  std::vector<int> soft;
  if (has_soft_breaks_) {
    for (QTextBlock b = document()->findBlock(from); b.isValid() && b.position() <= to;
         b = b.next()) {
      if (b.position() > from && is_soft(b)) soft.push_back(b.position() - 1);
    }
  }
  QString out;
  out.reserve(to - from);
  int at = from;
  for (int s : soft) {
    out += QStringView(raw).mid(at, s - at);
    at = s + 1;
  }
  out += QStringView(raw).mid(at, to - at);
  out.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  return out;
}

bool TextPane::set_text(const QString& text) {
  document()->setUndoRedoEnabled(false);  // empties the history too
  document()->clear();
  has_soft_breaks_ = false;
  QTextCursor cursor(document());
  // An insertion still running here stops at its next piece.
  const bool finished = put(cursor, text, false);
  // Whatever ended it has run to its end by now.
  document()->setUndoRedoEnabled(true);
  if (finished) setTextCursor(QTextCursor(document()));
  return finished;
}

void TextPane::insert_text(const QString& text) {
  QTextCursor cursor = textCursor();
  if (put(cursor, text, true)) {
    setTextCursor(cursor);
    ensureCursorVisible();
  }
}

bool TextPane::put(QTextCursor& cursor, const QString& text, bool undoable) {
  const unsigned long generation = ++generation_;
  const bool in_pieces = text.size() > 2 * piece_chars;
  const bool was_read_only = isReadOnly();
  if (in_pieces) {
    setReadOnly(true);
    if (on_busy) on_busy(true);
  }
  bool first = true, finished = true;
  for (qsizetype at = 0; first || at < text.size();) {
    qsizetype end = in_pieces ? std::min(text.size(), at + piece_chars) : text.size();
    // A piece ends after a line break where it can, and never inside a pair.
    if (end < text.size()) {
      for (qsizetype i = end; i > at + piece_chars / 2; --i) {
        if (text[i - 1] == u'\n') {
          end = i;
          break;
        }
      }
      if (text[end - 1].isHighSurrogate()) --end;
    }
    // Each piece is one edit, so the layout follows once per piece; an undoable
    // insertion is one step of the undo history.
    if (undoable && !first)
      cursor.joinPreviousEditBlock();
    else
      cursor.beginEditBlock();
    if (first) cursor.removeSelectedText();  // in the same step, as a paste does
    QStringView piece = QStringView(text).mid(at, end - at);
    // Runs of lines that need no cutting go in as Qt puts text in; each long line
    // is cut for display.
    qsizetype run = 0;
    for (qsizetype i = 0; i <= piece.size();) {
      qsizetype line_end = i;
      while (line_end < piece.size() && break_at(piece, line_end) == 0) ++line_end;
      const qsizetype length = line_end < piece.size() ? break_at(piece, line_end) : 0;
      if (line_end - i > max_display_line) {
        QStringView before = piece.mid(run, i - run);
        // New blocks take the format of the one they split: the first break
        // goes in as a real one when that block is soft.
        if (!before.isEmpty() && is_soft(cursor.block())) {
          qsizetype b = 0;
          while (break_at(before, b) == 0) ++b;
          cursor.insertText(before.left(b).toString());
          cursor.insertBlock(format_of(cursor, false));
          before = before.mid(b + break_at(before, b));
        }
        if (!before.isEmpty()) cursor.insertText(before.toString());
        put_line(cursor, piece.mid(i, line_end - i));
        if (length > 0) cursor.insertBlock(format_of(cursor, false));
        run = line_end + length;
      }
      if (line_end >= piece.size()) break;
      i = line_end + length;
    }
    QStringView rest = piece.mid(run);
    if (!rest.isEmpty() && is_soft(cursor.block())) {
      qsizetype b = 0;
      while (b < rest.size() && break_at(rest, b) == 0) ++b;
      if (b < rest.size()) {
        cursor.insertText(rest.left(b).toString());
        cursor.insertBlock(format_of(cursor, false));
        rest = rest.mid(b + break_at(rest, b));
      }
    }
    if (!rest.isEmpty()) cursor.insertText(rest.toString());
    cursor.endEditBlock();
    at = end;
    first = false;
    if (in_pieces && on_progress) {
      on_progress(static_cast<int>(at * 100 / text.size()));
      if (generation != generation_) {
        finished = false;
        break;
      }
    }
  }
  if (in_pieces) {
    setReadOnly(was_read_only);
    if (on_busy) on_busy(false);
  }
  return finished;
}

void TextPane::put_line(QTextCursor& cursor, QStringView line) {
  while (line.size() > max_display_line) {
    qsizetype cut = max_display_line;
    // After a space near the end, so that no word is cut in two on screen.
    for (qsizetype i = cut; i > cut - 1000; --i) {
      if (line[i - 1] == u' ') {
        cut = i;
        break;
      }
    }
    if (line[cut - 1].isHighSurrogate()) --cut;
    cursor.insertText(line.left(cut).toString());
    cursor.insertBlock(format_of(cursor, true));
    has_soft_breaks_ = true;
    line = line.mid(cut);
  }
  if (!line.isEmpty()) cursor.insertText(line.toString());
}

void TextPane::insertFromMimeData(const QMimeData* source) {
  if (isReadOnly() || !source || !source->hasText()) return;
  insert_text(source->text());
}

QMimeData* TextPane::createMimeDataFromSelection() const {
  const QTextCursor cursor = textCursor();
  auto* data = new QMimeData;
  data->setText(text_between(cursor.selectionStart(), cursor.selectionEnd()));
  return data;
}

void TextPane::keyPressEvent(QKeyEvent* event) {
  QTextCursor cursor = textCursor();
  if (!has_soft_breaks_ || isReadOnly()) return QPlainTextEdit::keyPressEvent(event);
  // Enter makes a real break, whatever block it splits.
  if (event->matches(QKeySequence::InsertParagraphSeparator)) {
    cursor.beginEditBlock();
    cursor.removeSelectedText();
    cursor.insertBlock(format_of(cursor, false));
    cursor.endEditBlock();
    setTextCursor(cursor);
    ensureCursorVisible();
    event->accept();
    return;
  }
  // Backspace and Delete at a soft break take the character beyond it, as if
  // the break were not there.
  const bool back = event->key() == Qt::Key_Backspace, forward = event->key() == Qt::Key_Delete;
  if ((back || forward) && event->modifiers() == Qt::NoModifier && !cursor.hasSelection()) {
    QTextBlock block = cursor.block();
    int at = cursor.position();
    bool moved = false;
    if (back) {
      while (at == block.position() && is_soft(block)) {
        block = block.previous();
        at = block.position() + block.length() - 1;
        moved = true;
      }
    } else {
      while (at == block.position() + block.length() - 1 && block.next().isValid() &&
             is_soft(block.next())) {
        block = block.next();
        at = block.position();
        moved = true;
      }
    }
    if (moved) {
      cursor.setPosition(at);
      if (back)
        cursor.deletePreviousChar();
      else
        cursor.deleteChar();
      setTextCursor(cursor);
      event->accept();
      return;
    }
  }
  QPlainTextEdit::keyPressEvent(event);
}

void TextPane::inputMethodEvent(QInputMethodEvent* event) {
  const QString commit = event->commitString();
  const bool breaks = std::any_of(commit.begin(), commit.end(), [&commit](const QChar& c) {
    return break_at(QStringView(commit), &c - commit.data()) > 0;
  });
  if (!has_soft_breaks_ || isReadOnly() || !breaks) return QPlainTextEdit::inputMethodEvent(event);
  // The text typed with the input method goes in as a paste would.
  QInputMethodEvent rest(event->preeditString(), event->attributes());
  rest.setCommitString(QString(), event->replacementStart(), event->replacementLength());
  QPlainTextEdit::inputMethodEvent(&rest);
  insert_text(commit);
}

}  // namespace velmora::ui
