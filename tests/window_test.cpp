/*
 * Drives the main window, MyApp, through its widgets and checks what a user would see: texts,
 * layout, icon, alerts, scan results and the status line. Most scan tests put a threshold into
 * path_length_input and folder lines into first_textarea, click scan_button, wait until
 * scan_running() turns false and then read second_textarea and status_label. A scan goes on after
 * the click has returned, so nothing about its outcome may be checked before that wait. Dialogs
 * and message boxes are answered by a ModalScript, which has to exist before the click that opens
 * them. Closing during a scan is tried in a helper process, because there the end of the whole
 * process is what counts.
 */
#include "fixture_tree.h"
#include "window_helpers.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QBoxLayout>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMouseEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>

namespace kestovar {
namespace {

using testing::child;
using testing::ModalScript;
using testing::SeenBox;
using testing::TempTree;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Compared with the label character for character, so the doubled spaces count as well.
const QString kBanner = QStringLiteral(
    "Long filesystem paths cause many problems specially during copying or backups. This "
    "application will help you identify all long paths on drives and folders.  Just select one or "
    "more drive or  folder, and specify the path lenthg threshold and the app will find all paths "
    "with longer paths than the threshold.");

// One row for each widget checked. The text is compared for labels, buttons and the line edit, the
// placeholder for the line edit and the text areas; a text area must simply start out empty,
// whatever its row says.
struct WidgetCase {
    const char* name;
    const char* cls;
    QString text;
    QString placeholder;
    QString style;
};

TEST(Window, WidgetsCarryTheirTextsPlaceholdersAndStyleSheets) {
    MyApp w;
    const std::vector<WidgetCase> cases = {
        {"msg_label",
         "QLabel",
         kBanner,
         {},
         "color: white; font-weight: bold; font-size:15px; border: 2px solid black; "
         "background-color: #000033; padding: 10px; font-family: Arial;"},
        {"threshold_label",
         "QLabel",
         "Enter Path length threshold here (1):",
         {},
         "color: #000033; font-weight: bold; font-size:16px;"},
        {"path_length_input", "QLineEdit", "", "e.g., 250",
         "color: brown; font-weight: bold; font-size:20px;"},
        {"add_folder_button",
         "QPushButton",
         "Click Here to Add Drives or Folders (2)",
         {},
         "background-color: #FF6600; color: white; font-weight: bold; font-size:20px;"},
        {"first_textarea", "QTextEdit", "", "Selected folders will appear here...",
         "color: #000066; font-size:18px;"},
        {"scan_button",
         "QPushButton",
         "Click Here to Start Scanning (3)",
         {},
         "background-color: #330066; color: white; font-weight: bold; font-size:20px;"},
        {"stop_scan_button",
         "QPushButton",
         "Click Here to Stop the Ongoing Scan",
         {},
         "background-color: #990033; color: white; font-weight: bold; font-size:20px;"},
        {"second_textarea", "QTextEdit", "", "Results will appear here...", "font-size:12px;"},
        {"save_word_button",
         "QPushButton",
         "Save Results to Word (4)",
         {},
         "background-color: #4CAF50; color: white; font-weight: bold; font-size:20px;"},
        {"save_text_button",
         "QPushButton",
         "Save Results to Text",
         {},
         "background-color: #2196F3; color: white; font-weight: bold; font-size:20px;"},
    };
    // Pins the constant itself, so that a slip while editing the joined literals above shows up
    // here and not as a puzzling mismatch with the label.
    EXPECT_EQ(kBanner.size(), 307);
    for (const WidgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* widget = child<QWidget>(w, c.name);
        ASSERT_NE(widget, nullptr);
        // The meta-object names the exact class, so a subclass with its own Q_OBJECT would fail
        // here although the casts below would accept it.
        EXPECT_STREQ(widget->metaObject()->className(), c.cls);
        EXPECT_EQ(widget->styleSheet(), c.style);
        EXPECT_EQ(widget->parentWidget(), &w);
        EXPECT_TRUE(widget->isEnabled());
        // qobject_cast gives null for any other class, so each widget passes only through the
        // checks that fit it.
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(label->text(), c.text);
        }
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            EXPECT_EQ(button->text(), c.text);
        }
        if (auto* line = qobject_cast<QLineEdit*>(widget)) {
            EXPECT_EQ(line->text(), c.text);
            EXPECT_EQ(line->placeholderText(), c.placeholder);
            // Nothing restrains typing in the field, so a bad threshold can reach the click on
            // scan_button, which has to answer it with an alert (see ThresholdAndFolderAlerts).
            EXPECT_EQ(line->validator(), nullptr);
            EXPECT_TRUE(line->inputMask().isEmpty());
        }
        if (auto* edit = qobject_cast<QTextEdit*>(widget)) {
            EXPECT_TRUE(edit->toPlainText().isEmpty());
            EXPECT_EQ(edit->placeholderText(), c.placeholder);
        }
    }
    EXPECT_TRUE(child<QLabel>(w, "msg_label")->wordWrap());
    EXPECT_FALSE(child<QTextEdit>(w, "first_textarea")->isReadOnly());
    EXPECT_TRUE(child<QTextEdit>(w, "second_textarea")->isReadOnly());
    ASSERT_NE(child<QLabel>(w, "status_label"), nullptr);
    EXPECT_FALSE(child<QLabel>(w, "status_label")->styleSheet().isEmpty());

    EXPECT_EQ(w.windowTitle(), "Kestovar");
    EXPECT_EQ(w.geometry(), QRect(100, 100, 1000, 800));
    // Qt style sheets cascade from the application and the window down to the children, so both
    // must be empty for the sheets in the table to be the whole styling.
    EXPECT_TRUE(w.styleSheet().isEmpty());
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
    EXPECT_EQ(w.parentWidget(), nullptr);
}

TEST(Window, LayoutStacksTheWidgetsWithTheSaveButtonsSideBySide) {
    MyApp w;
    auto* main_layout = qobject_cast<QVBoxLayout*>(w.layout());
    ASSERT_NE(main_layout, nullptr);
    const char* order[] = {"msg_label",         "threshold_label", "path_length_input",
                           "add_folder_button", "first_textarea",  "scan_button",
                           "stop_scan_button",  "second_textarea", "status_label"};
    // Nine widgets and one nested row make ten items: the loop covers 0 to 8, and item 9 is the
    // row with the save buttons.
    ASSERT_EQ(main_layout->count(), 10);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(main_layout->itemAt(i)->widget(), child<QWidget>(w, order[i])) << order[i];
    // For an item that holds a widget, layout() is null, so a button placed straight into the
    // column fails the next check.
    auto* row = qobject_cast<QHBoxLayout*>(main_layout->itemAt(9)->layout());
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->count(), 2);
    EXPECT_EQ(row->itemAt(0)->widget(), child<QWidget>(w, "save_word_button"));
    EXPECT_EQ(row->itemAt(1)->widget(), child<QWidget>(w, "save_text_button"));
}

// The icon is looked up relative to the current folder while the window is being constructed, so
// each window is made only after the folder has been changed.
TEST(Window, IconIsReadFromTheWorkingDirectoryWhenPresent) {
    const QString icon = QStringLiteral(KESTOVAR_ICON_FILE);
    ASSERT_TRUE(QFile::exists(icon));
    TempTree with, without;
    ASSERT_TRUE(QFile::copy(icon, q(with.path("app_window_icon_1-256x256.ico"))));
    const QString old = QDir::currentPath();

    QDir::setCurrent(q(without.root()));
    {
        MyApp w; // the toolkit's default icon: no image of our own
        EXPECT_TRUE(w.windowIcon().availableSizes().isEmpty());
    }
    QDir::setCurrent(q(with.root()));
    {
        MyApp w;
        EXPECT_FALSE(w.windowIcon().isNull());
        // A QIcon made from a file name can be non-null even when no image could be read; the size
        // shows that the picture was really loaded.
        EXPECT_TRUE(w.windowIcon().availableSizes().contains(QSize(256, 256)));
    }
    // The current folder belongs to the whole process, so later tests need it back, and Windows
    // will not remove a folder that is still current. Only EXPECT checks lie between the change
    // and this line, so a failed one still gets here.
    QDir::setCurrent(old);
}

// Chooses `path` in the folder dialog, or cancels it when `path` is empty.
ModalScript::Handler answer_folder_dialog(const QString& path, QString* caption = nullptr) {
    // The path is copied into the handler, but the caption is only pointed to and must outlive the
    // script. The lambda returns nothing, as ASSERT_NE requires.
    return [path, caption](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        if (caption)
            *caption = dialog->windowTitle();
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        testing::choose_in_file_dialog(dialog, path);
    };
}

TEST(Window, AddFolderAppendsTheChosenFolderAsANewLine) {
    TempTree t;
    t.dir("one");
    t.dir("two");
    // The dialog gives its paths with slashes, on Windows too.
    const QString one = QDir::fromNativeSeparators(q(t.path("one")));
    const QString two = QDir::fromNativeSeparators(q(t.path("two")));

    // Each choice stands for one click and one dialog. Cancelling is therefore a list holding one
    // empty string, not an empty list, which would click nothing.
    struct Case {
        const char* name;
        QString before;
        std::vector<QString> choices; // empty: cancel
        QString after;
    };
    // A folder put into an empty list gets no line break before it; otherwise it starts a new line
    // after the last one, even if that is empty. The text "a\n" has an empty second line, which is
    // kept, so the folder lands on the third.
    const std::vector<Case> cases = {
        {"first_into_empty", "", {one}, one},
        {"after_last_line", "a", {one}, "a\n" + one},
        {"after_empty_last_line", "a\n", {one}, "a\n\n" + one},
        {"twice", "", {one, one}, one + "\n" + one},
        {"two_folders", "", {one, two}, one + "\n" + two},
        {"cancel_keeps_list", "a\n", {QString()}, "a\n"},
        {"markup_stays_text", "<b>x</b>", {one}, "<b>x</b>\n" + one},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MyApp w;
        w.show();
        auto* list = child<QTextEdit>(w, "first_textarea");
        list->setPlainText(c.before);
        QString caption;
        // One handler for each expected dialog, used in order. They share one caption, so the
        // title checked below is that of the last dialog.
        std::vector<ModalScript::Handler> handlers;
        for (const QString& choice : c.choices)
            handlers.push_back(answer_folder_dialog(choice, &caption));
        // Must be in place before the first click, since the dialogs are answered while the clicks
        // are being handled.
        ModalScript script(handlers);
        for (std::size_t i = 0; i < c.choices.size(); ++i)
            child<QPushButton>(w, "add_folder_button")->click();
        EXPECT_TRUE(script.done());
        EXPECT_EQ(caption, "Select Folder");
        EXPECT_EQ(list->toPlainText(), c.after);
    }
}

TEST(Window, ThresholdAndFolderAlerts) {
    struct Case {
        const char* name;
        QString threshold;
        QString folders;
        QString message;
        // The threshold is checked before the old results are cleared and the folder list after
        // it. A bad threshold thus leaves the earlier lines standing, while a missing folder list
        // has already wiped them.
        bool results_kept;
    };
    // Only decimal digits make a threshold. A sign or a space is refused, and so is superscript
    // two, which has a digit value but is no decimal digit; the fullwidth zero in
    // ScanListsEveryLongPathAsPlainText is one and is accepted. The row with both mistakes shows
    // that the threshold is complained about first, and alone.
    const std::vector<Case> cases = {
        {"empty_threshold", "", "/tmp", "Please enter a valid path length threshold.", true},
        {"signed", "+5", "/tmp", "Please enter a valid path length threshold.", true},
        {"spaces", " 5", "/tmp", "Please enter a valid path length threshold.", true},
        {"superscript", QString::fromUtf8("5\u00b2"), "/tmp",
         "Please enter a valid path length threshold.", true},
        {"invalid_threshold_and_no_folders", "x", "", "Please enter a valid path length threshold.",
         true},
        {"no_folders", "5", "", "No folders selected.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MyApp w;
        w.show();
        child<QLineEdit>(w, "path_length_input")->setText(c.threshold);
        child<QTextEdit>(w, "first_textarea")->setPlainText(c.folders);
        auto* results = child<QTextEdit>(w, "second_textarea");
        // Some earlier text is needed to tell results that were kept from results that were
        // cleared.
        results->setPlainText("earlier line (13 characters)");
        std::vector<SeenBox> seen;
        ModalScript script({testing::accept_box(seen)});
        child<QPushButton>(w, "scan_button")->click();
        // Exactly one box, and a fatal check because the lines below read seen[0].
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "Error");
        EXPECT_EQ(seen[0].text, c.message);
        EXPECT_EQ(seen[0].icon, QMessageBox::Warning);
        EXPECT_EQ(seen[0].buttons, QStringList{"OK"});
        EXPECT_FALSE(seen[0].has_parent);
        EXPECT_FALSE(w.scan_running());
        EXPECT_EQ(results->toPlainText(),
                  c.results_kept ? QString("earlier line (13 characters)") : QString());
    }
}

TEST(Window, ShowAlertShowsOneBoxAndReturnsWhenDismissed) {
    std::vector<SeenBox> seen;
    ModalScript script({testing::accept_box(seen)});
    // Called without any window. The box is already in the list when the call returns, which shows
    // that the call waits for the box to be dismissed.
    MyApp::show_alert("Some title", "Some message");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Some title");
    EXPECT_EQ(seen[0].text, "Some message");
    EXPECT_EQ(script.unexpected(), 0);
}

// Runs one scan to its end and returns the result text. A scan that does not end in time is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value; the caller
// then gets the lines shown so far.
QString run_scan(MyApp& w, const QString& threshold, const QString& folders) {
    child<QLineEdit>(w, "path_length_input")->setText(threshold);
    child<QTextEdit>(w, "first_textarea")->setPlainText(folders);
    child<QPushButton>(w, "scan_button")->click();
    EXPECT_TRUE(testing::wait_until([&] { return !w.scan_running(); }));
    return child<QTextEdit>(w, "second_textarea")->toPlainText();
}

#ifdef _WIN32
const char* const kMarkupName = "&lt;b&gt;x"; // '<' and '>' cannot be in a Windows name
#else
// Shown as rich text, the name would lose its tag, or on Windows have its entities decoded, and
// the comparison with the plain line would fail.
const char* const kMarkupName = "<b>x";
#endif

TEST(Window, ScanListsEveryLongPathAsPlainText) {
    TempTree t;
    t.file(kMarkupName);
    t.file("a&amp;b");
    t.dir("sub");
    t.file("sub/report.txt");
    MyApp w;
    w.show();
    const QString r = q(t.root());
    // The root plus one separator. The expected lengths add the relative name to it: 3 for "sub",
    // 7 for "a&amp;b" and 14 for "sub/report.txt".
    const int base = r.size() + 1;
    const auto line = [&](const std::string& rel, int length) {
        return q(t.path(rel)) + " (" + QString::number(length) + " characters)";
    };

    // Every path is longer than 0, so all four entries are hits.
    QString text = run_scan(w, "0", r);
    QStringList lines = text.split('\n');
    ASSERT_EQ(lines.size(), 4) << text.toStdString();
    // Folders come before files, and a folder's contents follow after the whole level above. The
    // two files between come in the order the system lists them, which is not fixed, so they are
    // only looked for.
    EXPECT_EQ(lines[0], line("sub", base + 3));
    EXPECT_TRUE(lines.contains(
        line(kMarkupName, base + static_cast<int>(std::string(kMarkupName).size()))));
    EXPECT_TRUE(lines.contains(line("a&amp;b", base + 7)));
    EXPECT_EQ(lines[3], line("sub/report.txt", base + 14));
    EXPECT_TRUE(child<QLabel>(w, "status_label")
                    ->text()
                    .startsWith("Scan complete: 4 entries checked, 4 long paths found"));

    // Fullwidth digits are the same threshold; a length equal to it is no hit.
    text = run_scan(w, QString::fromUtf16(u"\uff10") + QString::number(base + 13), r);
    // The leading fullwidth zero leaves the value at base + 13. The report, at base + 14, is over
    // by one; the other entries reach base + 10 at most.
    EXPECT_EQ(text, line("sub/report.txt", base + 14));

    // A new scan replaces the results; a list of line breaks alone finds nothing, silently.
    EXPECT_TRUE(run_scan(w, "0", "\n").isEmpty());
    // 300 nines fit no built-in integer type. Such a number has to act as a threshold that no path
    // exceeds, not wrap round to a small one that would list paths.
    EXPECT_TRUE(run_scan(w, QString(300, '9'), r).isEmpty());
}

TEST(Window, UnreadableFoldersAreNamedInTheStatusLineOnly) {
    TempTree t;
    MyApp w;
    w.show();
    const QString missing = q(t.path("missing"));
    std::vector<SeenBox> seen;
    ModalScript script({testing::accept_box(seen)});
    // Three lines: a folder that does not exist, an empty line and an empty folder. Only the first
    // counts as unreadable, hence "1 folder" below.
    run_scan(w, "0", missing + "\n\n" + q(t.root()));
    // Gives a box that might open only after the scan has ended time to appear, so that the check
    // for none means something.
    QTest::qWait(50);
    EXPECT_TRUE(seen.empty());
    auto* status = child<QLabel>(w, "status_label");
    EXPECT_TRUE(status->text().endsWith("1 folder could not be read."))
        << status->text().toStdString();
    EXPECT_EQ(status->toolTip().toStdString(),
              ("Could not be read:\n" + missing + ": " + q(testing::missing_folder_reason()))
                  .toStdString());
}

// A tree that takes a while to scan: many folder lines over the same small tree.
QString slow_folder_list(const TempTree& t, int files, int repeats) {
    // Only this many files are made, yet the scan meets files times repeats entries: 2000 files
    // listed 2000 times are four million.
    for (int i = 0; i < files; ++i)
        t.file(std::string("f").append(std::to_string(i)));
    QStringList lines;
    for (int i = 0; i < repeats; ++i)
        lines << q(t.root());
    return lines.join('\n');
}

TEST(Window, ControlsAreDisabledDuringAScanAndStopKeepsTheLinesFound) {
    TempTree t;
    const QString folders = slow_folder_list(t, 2000, 2000);
    MyApp w;
    w.show();
    const char* locked[] = {"path_length_input", "first_textarea",   "add_folder_button",
                            "scan_button",       "save_word_button", "save_text_button"};
    child<QLineEdit>(w, "path_length_input")->setText("0");
    child<QTextEdit>(w, "first_textarea")->setPlainText(folders);
    child<QPushButton>(w, "scan_button")->click();
    // The click has returned with the scan still under way; without that, the checks on locked
    // controls would test nothing.
    ASSERT_TRUE(w.scan_running());
    for (const char* name : locked)
        EXPECT_FALSE(child<QWidget>(w, name)->isEnabled()) << name;
    EXPECT_TRUE(child<QWidget>(w, "stop_scan_button")->isEnabled());
    EXPECT_TRUE(child<QWidget>(w, "second_textarea")->isEnabled());

    auto* results = child<QTextEdit>(w, "second_textarea");
    // Stopping before the first lines have arrived would leave nothing to show that they are kept.
    ASSERT_TRUE(testing::wait_until([&] { return !results->document()->isEmpty(); }));
    EXPECT_TRUE(child<QLabel>(w, "status_label")->text().startsWith("Scanning: "));
    child<QPushButton>(w, "stop_scan_button")->click();
    // Stopping is a request, so the end is waited for. Once scan_running() is false, the controls
    // must already be unlocked.
    ASSERT_TRUE(testing::wait_until([&] { return !w.scan_running(); }, 3000));

    for (const char* name : locked)
        EXPECT_TRUE(child<QWidget>(w, name)->isEnabled()) << name;
    const QString status = child<QLabel>(w, "status_label")->text();
    const QRegularExpressionMatch m =
        QRegularExpression("^Scan stopped: [0-9,]+ entries checked, ([0-9,]+) long paths found")
            .match(status);
    ASSERT_TRUE(m.hasMatch()) << status.toStdString();
    // The count is written with thousands separators, so "12,345" becomes 12345 before it is
    // converted.
    const int found = m.captured(1).remove(',').toInt();
    EXPECT_GT(found, 0);
    // Fewer hits than the full four million prove that the scan was cut short and did not merely
    // finish.
    EXPECT_LT(found, 2000 * 2000);
    // The last line has no break after it, so three hits give two breaks. Equality means that the
    // lines shown and the number reported agree after a stop.
    EXPECT_EQ(results->toPlainText().count('\n') + 1, found);

    // With no scan running, the stop button changes nothing.
    const QString before = results->toPlainText();
    child<QPushButton>(w, "stop_scan_button")->click();
    EXPECT_EQ(results->toPlainText(), before);
    EXPECT_EQ(child<QLabel>(w, "status_label")->text(), status);
}

TEST(Window, ClosingDuringAScanEndsTheProcessPromptly) {
    TempTree t;
    const QString folders = slow_folder_list(t, 2000, 5000);
    const QString list_file = q(t.path("folders.txt"));
    QFile f(list_file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(folders.toUtf8());
    // Closed before the helper starts, so that no part of the list is still waiting in this
    // process's buffer.
    f.close();

    QProcess helper;
    helper.start(QStringLiteral(KESTOVAR_CLOSE_HELPER), {list_file});
    ASSERT_TRUE(helper.waitForFinished(20000));
    const QString out = QString::fromUtf8(helper.readAllStandardOutput());
    // An exit code means something only after a normal exit, so a crash is told apart first.
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 0) << out.toStdString();
    // The pattern demands running_at_close=1: a scan that had already finished would make a quick
    // exit prove nothing.
    const QRegularExpressionMatch m =
        QRegularExpression("running_at_close=1 exit_ms=([0-9]+)").match(out);
    ASSERT_TRUE(m.hasMatch()) << out.toStdString();
    EXPECT_LT(m.captured(1).toInt(), 1000);
}

} // namespace
} // namespace kestovar

namespace kestovar {
namespace {

// The results area lays out only what it paints; points must still map to the right lines.
TEST(Window, ResultsAreaMapsPointsToTheirLinesAndSelectsWithTheMouse) {
    TempTree t;
    const int files = 3000; // several chunks, so several paragraphs of many lines
    for (int i = 0; i < files; ++i)
        t.file(std::string("f").append(std::to_string(i)));
    t.file("odd\xe2\x80\xa8name"); // a name holding LINE SEPARATOR spans two lines
    MyApp w;
    w.resize(800, 600);
    w.show();
    const QString text = run_scan(w, "0", q(t.root()));
    const QStringList lines = text.split('\n');
    // One line for each file, and two for the odd name, whose LINE SEPARATOR toPlainText() turns
    // into a line break.
    ASSERT_EQ(lines.size(), files + 2);

    auto* results = child<QTextEdit>(w, "second_textarea");
    QAbstractTextDocumentLayout* layout = results->document()->documentLayout();
    const qreal m = results->document()->documentMargin();
    // Many result lines share one paragraph, parted by LINE SEPARATOR, so a line's height is that
    // of the paragraph divided by its separators plus one: 1023 separators mean 1024 lines.
    const qreal h =
        layout->blockBoundingRect(results->document()->firstBlock()).height() /
        std::max(1, results->document()->firstBlock().text().count(QChar::LineSeparator) + 1);
    ASSERT_GT(h, 0);
    // Every line counts once and the margin twice, at top and bottom. A wrapped line or a gap
    // between paragraphs would break the sum; half a pixel is left for rounding.
    EXPECT_NEAR(layout->documentSize().height(), lines.size() * h + 2 * m, 0.5);

    // The first lines, both sides of 1024 and of 2048, one line in between and the last.
    for (const int k : {0, 1, 1023, 1024, 1500, 2047, 2048, static_cast<int>(lines.size()) - 1}) {
        SCOPED_TRACE(k);
        // Aims at the middle of line k, so that rounding cannot tip the point into a neighbour.
        const int at = layout->hitTest(QPointF(m + 1, m + k * h + h / 2), Qt::FuzzyHit);
        ASSERT_GE(at, 0);
        QTextCursor c(results->document());
        // The hit is a single position; it is widened to the whole line around it and then
        // compared.
        c.setPosition(at);
        c.movePosition(QTextCursor::StartOfLine);
        c.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
        EXPECT_EQ(c.selectedText(), lines[k]);
    }

    // A drag across three lines near the top selects them.
    results->verticalScrollBar()->setValue(0);
    QWidget* viewport = results->viewport();
    const QPoint from(static_cast<int>(m) + 1, static_cast<int>(m + h / 2));
    const QPoint to(static_cast<int>(m) + 400, static_cast<int>(m + 2 * h + h / 2));
    QTest::mousePress(viewport, Qt::LeftButton, {}, from);
    // QTest::mouseMove carries no buttons, so the drag is sent as the system would.
    QMouseEvent drag(QEvent::MouseMove, to, viewport->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(viewport, &drag);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
    // selectedText() keeps Unicode separators where toPlainText() has line breaks, and the drag
    // may end inside the third line, so the first two lines are looked for one by one.
    const QString selected = results->textCursor().selectedText();
    EXPECT_TRUE(selected.startsWith(lines[0])) << selected.toStdString();
    EXPECT_TRUE(selected.contains(lines[1])) << selected.toStdString();

    // Scrolling to the end paints the last lines without laying out the rest.
    results->verticalScrollBar()->setValue(results->verticalScrollBar()->maximum());
    // Grabbing the viewport forces it to be painted at the new scroll position.
    EXPECT_FALSE(results->viewport()->grab().isNull());
    const int last =
        layout->hitTest(QPointF(m + 1, layout->documentSize().height() - m - h / 2), Qt::FuzzyHit);
    QTextCursor c(results->document());
    c.setPosition(last);
    c.movePosition(QTextCursor::StartOfLine);
    c.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
    EXPECT_EQ(c.selectedText(), lines.back());
}

} // namespace
} // namespace kestovar
