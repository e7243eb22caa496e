#include "ui/text_pane.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <clocale>
#include <functional>

using velmora::ui::TextPane;

namespace {

constexpr qsizetype K = TextPane::max_display_line;

// A line of words about `n` characters long, with a pair of surrogates
// (U+1F600) every so often, so that some cuts fall near one.
QString long_line(qsizetype n, QChar letter = u'ж') {
  QString s;
  for (qsizetype i = 0; s.size() < n; ++i) {
    s += QString(7, letter);
    s += (i % 97 == 0) ? QString::fromUcs4(U"\U0001F600") : QString(" ");
  }
  return s;
}

// Where a place in the content is in the pane: content offsets count no soft
// break; at a soft break, `after` picks the start of the block behind it.
int pane_position(const TextPane& pane, qsizetype offset, bool after = false) {
  int soft_before = 0;
  for (QTextBlock b = pane.document()->begin(); b.isValid(); b = b.next()) {
    const int start = b.position() - soft_before;  // b's start as a content offset
    const int end = start + b.length() - 1;
    const bool soft_next = b.next().isValid() && TextPane::soft_break_before(b.next());
    if (offset <= end && !(offset == end && soft_next && after))
      return b.position() + static_cast<int>(offset - start);
    if (soft_next) ++soft_before;
  }
  return pane.document()->characterCount() - 1;
}

void place(TextPane& pane, qsizetype offset, bool after = false) {
  QTextCursor c = pane.textCursor();
  c.setPosition(pane_position(pane, offset, after));
  pane.setTextCursor(c);
}

void select(TextPane& pane, qsizetype from, qsizetype to) {
  QTextCursor c = pane.textCursor();
  c.setPosition(pane_position(pane, from));
  c.setPosition(pane_position(pane, to), QTextCursor::KeepAnchor);
  pane.setTextCursor(c);
}

}  // namespace

class TextPaneTest : public QObject {
  Q_OBJECT

 private slots:
  // A long line is shown in paragraphs no longer than the limit, cut after a
  // space and never inside a pair; the content stays the line.
  void aLongLineIsCutForDisplayOnly() {
    TextPane pane;
    const QString text = "начало\n" + long_line(3 * K + 500) + "\nконец\r\nи ещё\rстрока";
    pane.set_text(text);
    QString expected = text;
    expected.replace("\r\n", "\n").replace('\r', '\n');  // as Qt takes line breaks
    QCOMPARE(pane.text(), expected);
    QVERIFY(pane.document()->blockCount() >= 4 + 3);
    for (QTextBlock b = pane.document()->begin(); b.isValid(); b = b.next()) {
      QVERIFY(b.length() - 1 <= K);
      QVERIFY(!b.text().isEmpty() && !b.text().back().isHighSurrogate());
      QVERIFY(!b.text().front().isLowSurrogate());
    }
  }

  // Every way a user changes the text keeps the content exactly what the same
  // change makes of the plain text: soft breaks never become line breaks, and
  // line breaks typed or pasted into a cut line never become soft.
  void editsAroundSoftBreaksKeepTheContentExact() {
    const QString line = long_line(2 * K + 300);
    const QString start = "первая\n" + line + "\nпоследняя";
    TextPane probe;
    probe.set_text(start);
    // The content offset of the first soft break: the end of the second block.
    const qsizetype cut = 7 + probe.document()->findBlockByNumber(1).length() - 1;
    struct Case {
      const char* name;
      std::function<void(TextPane&)> edit;
      std::function<QString(QString)> expected;
    } cases[] = {
        {"Enter inside a cut part",
         [&](TextPane& p) {
           place(p, cut + 5);
           QTest::keyClick(&p, Qt::Key_Return);
         },
         [&](QString s) { return s.insert(cut + 5, '\n'); }},
        {"Enter right after a soft break",
         [&](TextPane& p) {
           place(p, cut, true);
           QTest::keyClick(&p, Qt::Key_Enter);
         },
         [&](QString s) { return s.insert(cut, '\n'); }},
        {"Enter right before a soft break",
         [&](TextPane& p) {
           place(p, cut, false);
           QTest::keyClick(&p, Qt::Key_Return);
         },
         [&](QString s) { return s.insert(cut, '\n'); }},
        {"lines pasted inside a cut part",
         [&](TextPane& p) {
           place(p, cut + 3);
           QApplication::clipboard()->setText("a\nb\r\nc");
           p.paste();
         },
         [&](QString s) { return s.insert(cut + 3, "a\nb\nc"); }},
        {"a long line pasted inside a cut part",
         [&](TextPane& p) {
           place(p, cut + 3);
           QApplication::clipboard()->setText("x\n" + long_line(K + 10, u'ю') + "\ny");
           p.paste();
         },
         [&](QString s) { return s.insert(cut + 3, "x\n" + long_line(K + 10, u'ю') + "\ny"); }},
        {"Backspace after a soft break",
         [&](TextPane& p) {
           place(p, cut, true);
           QTest::keyClick(&p, Qt::Key_Backspace);
         },
         [&](QString s) { return s.remove(cut - 1, 1); }},
        {"Delete before a soft break",
         [&](TextPane& p) {
           place(p, cut, false);
           QTest::keyClick(&p, Qt::Key_Delete);
         },
         [&](QString s) { return s.remove(cut, 1); }},
        {"typing at a soft break",
         [&](TextPane& p) {
           place(p, cut, true);
           QTest::keyClicks(&p, "ok");
         },
         [&](QString s) { return s.insert(cut, "ok"); }},
        {"a selection across a soft break cut",
         [&](TextPane& p) {
           select(p, cut - 4, cut + 4);
           p.cut();
           QCOMPARE(QApplication::clipboard()->text(), start.mid(cut - 4, 8));
         },
         [&](QString s) { return s.remove(cut - 4, 8); }},
        {"a selection across a soft break replaced by a line break",
         [&](TextPane& p) {
           select(p, cut - 4, cut + 4);
           QTest::keyClick(&p, Qt::Key_Return);
         },
         [&](QString s) { return s.replace(cut - 4, 8, "\n"); }},
        {"an input method's text with a line break",
         [&](TextPane& p) {
           place(p, cut + 2);
           QInputMethodEvent event;
           event.setCommitString("и\nы");
           QApplication::sendEvent(&p, &event);
         },
         [&](QString s) { return s.insert(cut + 2, "и\nы"); }},
        {"the whole text replaced through a cursor",
         [&](TextPane& p) {
           QTextCursor c(p.document());
           c.select(QTextCursor::Document);
           c.insertText("один\nдва");
         },
         [&](QString) { return QString("один\nдва"); }},
        {"a paste taken back and done again",
         [&](TextPane& p) {
           place(p, cut + 3);
           QApplication::clipboard()->setText("a\nb");
           p.paste();
           p.undo();
           QCOMPARE(p.text(), start);
           p.redo();
         },
         [&](QString s) { return s.insert(cut + 3, "a\nb"); }},
    };
    for (const Case& c : cases) {
      TextPane pane;
      pane.set_text(start);
      QCOMPARE(pane.text(), start);
      c.edit(pane);
      QVERIFY2(pane.text() == c.expected(start), c.name);
      // Copying everything gives the content as well.
      pane.selectAll();
      pane.copy();
      QVERIFY2(QApplication::clipboard()->text() == c.expected(start), c.name);
    }
  }

  // A huge paste goes in piece by piece with the window's events served between
  // pieces, read-only meanwhile, and is one step of the undo history.
  void aHugePasteGoesInPieceByPieceAndUndoesInOneStep() {
    TextPane pane;
    pane.set_text("до после");
    QString huge;
    while (huge.size() < 5 * TextPane::piece_chars) huge += "строка текста\n";
    huge += long_line(K * 2);
    int progress_calls = 0;
    QList<bool> busy;
    pane.on_progress = [&](int percent) {
      ++progress_calls;
      QVERIFY(pane.isReadOnly());
      QVERIFY(percent > 0 && percent <= 100);
    };
    pane.on_busy = [&](bool on) { busy << on; };
    place(pane, 3);
    QApplication::clipboard()->setText(huge);
    pane.paste();
    QCOMPARE(pane.text(), "до " + huge + "после");
    QVERIFY(progress_calls >= 4);
    QCOMPARE(busy, QList<bool>({true, false}));
    QVERIFY(!pane.isReadOnly());
    pane.undo();
    QCOMPARE(pane.text(), QString("до после"));
  }

  // A text put in while a huge one is still going in (a file opened from the
  // files tab in the meantime) replaces it; the insertion stops.
  void aNewTextEndsAnInsertionInProgress() {
    TextPane pane;
    QString huge;
    while (huge.size() < 5 * TextPane::piece_chars) huge += "строка\n";
    int calls = 0;
    pane.on_progress = [&](int) {
      if (++calls == 2) pane.set_text("открытый файл");
    };
    pane.insert_text(huge);
    QCOMPARE(pane.text(), QString("открытый файл"));
    QCOMPARE(calls, 2);
    // The same when the text going in was itself put in whole, and the pane
    // keeps its undo history afterwards.
    calls = 0;
    QVERIFY(!pane.set_text(huge));
    QCOMPARE(pane.text(), QString("открытый файл"));
    QVERIFY(pane.document()->isUndoRedoEnabled());
    pane.selectAll();
    QTest::keyClicks(&pane, "x");
    pane.undo();
    QCOMPARE(pane.text(), QString("открытый файл"));
  }
};

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  QApplication app(argc, argv);
  TextPaneTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "text_pane_test.moc"
