/*
 * Checks the main window against real folder trees: widgets and their texts, folder picking,
 * alerts, scanning, stopping and closing, and how the results area wraps, maps points to text and
 * reads back. A typical test builds a tree, fills the fields of a MyApp, clicks a button and polls
 * through the event loop until the scan has ended, then compares the results with the status line.
 * A click that opens a modal dialog returns after the dialog has closed, so a ModalScript must be
 * running before it. The layout tests also depend on painting, because blocks of results keep
 * estimated heights until they are painted or hit.
 */
#include "fixture_tree.h"
#ifndef _WIN32
#include "fuse_mount.h"
#endif
#include "window_helpers.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QBoxLayout>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QMouseEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <system_error>
#include <thread>

namespace kestovar {
namespace {

#ifdef _WIN32
// A number and not a flag, because the capacity test subtracts it from the count of oddly named
// files: a Windows tree holds one fewer.
constexpr int kWindows = 1;
#else
constexpr int kWindows = 0;
#endif

using testing::child;
using testing::ModalScript;
using testing::SeenBox;
using testing::TempTree;

// Reads the bytes as UTF-8, which is what the names written with escapes in these tests hold, such
// as the LINE SEPARATOR in "odd\xe2\x80\xa8name".
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Compared with the label character for character, double spaces included, so a change of wording
// in the window needs the same change here and in the length checked below.
const QString kBanner = QStringLiteral(
    "Long filesystem paths cause many problems specially during copying or backups. This "
    "application will help you identify all long paths on drives and folders.  Just select one or "
    "more drive or  folder, and specify the path lenthg threshold and the app will find all paths "
    "with longer paths than the threshold.");

// What is compared depends on the widget's class: text for labels, buttons and line edits,
// placeholder for line edits and text edits. For a text edit the text is not read from the table;
// the area has to be empty.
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
    // Guards the expected text itself: a space lost where the string literals are joined would
    // change the length before any label is looked at.
    EXPECT_EQ(kBanner.size(), 307);
    for (const WidgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Looked up as a plain QWidget so that one loop serves every class; the exact class is
        // then checked by its meta-object name, which a subclass with its own meta-object would
        // not match.
        QWidget* widget = child<QWidget>(w, c.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_STREQ(widget->metaObject()->className(), c.cls);
        EXPECT_EQ(widget->styleSheet(), c.style);
        // Holds for the two save buttons as well, although they sit in a nested row: a layout
        // gives its widgets to the window it is installed on, not to the row.
        EXPECT_EQ(widget->parentWidget(), &w);
        EXPECT_TRUE(widget->isEnabled());
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(label->text(), c.text);
        }
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            EXPECT_EQ(button->text(), c.text);
        }
        if (auto* line = qobject_cast<QLineEdit*>(widget)) {
            EXPECT_EQ(line->text(), c.text);
            EXPECT_EQ(line->placeholderText(), c.placeholder);
            // With neither a validator nor an input mask the field takes any typing, so a bad
            // threshold gets as far as the scan button and is answered there with an alert.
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
    // 1000 x 800 at (100, 100) where that fits; the offscreen screen is only 800 x 600, so
    // there the window is fitted inside it, the text areas sharing what is left. (Real
    // screens of both kinds: window_fit_test.py.)
    const QRect room = w.screen()->availableGeometry();
    if (room.contains(QRect(100, 100, 1000, 800))) {
        EXPECT_EQ(w.geometry(), QRect(100, 100, 1000, 800));
    } else {
        // The frame has to fit too, hence frameGeometry here and geometry above, which leaves the
        // frame out. On a screen 800 wide the next check asks for a width of at least 780.
        EXPECT_TRUE(room.contains(w.frameGeometry()));
        EXPECT_GE(w.width(), room.width() - 20); // all of it but the frame
        EXPECT_EQ(child<QTextEdit>(w, "first_textarea")->height(),
                  child<QTextEdit>(w, "second_textarea")->height());
    }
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
    // Nine widgets and one nested row make ten items. The row is the last, at index 9, and is
    // reached through layout() because a layout item that holds a layout has no widget.
    ASSERT_EQ(main_layout->count(), 10);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(main_layout->itemAt(i)->widget(), child<QWidget>(w, order[i])) << order[i];
    auto* row = qobject_cast<QHBoxLayout*>(main_layout->itemAt(9)->layout());
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->count(), 2);
    EXPECT_EQ(row->itemAt(0)->widget(), child<QWidget>(w, "save_word_button"));
    EXPECT_EQ(row->itemAt(1)->widget(), child<QWidget>(w, "save_text_button"));
}

// The window looks for the icon relative to the working directory while it is being constructed,
// so each MyApp is made after the directory has been switched. The directory belongs to the whole
// process: the fatal checks come before the first switch, so that a failed one cannot leave later
// tests in the wrong place, and the old directory is put back at the end.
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
        EXPECT_TRUE(w.windowIcon().availableSizes().contains(QSize(256, 256)));
    }
    QDir::setCurrent(old);
}

// Chooses `path` in the folder dialog, or cancels it when `path` is empty.
ModalScript::Handler answer_folder_dialog(const QString& path, QString* caption = nullptr) {
    // The path is copied into the handler but the caption goes through the caller's pointer, so
    // the string it points to has to live until the script has run.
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

// Covers the rule for joining: a line break goes before the new folder whenever the list holds
// text, even if that text already ends in a break, so "a\n" becomes "a\n\n" and the folder. Into
// an empty list the folder goes without a break, and the same folder may be added twice.
TEST(Window, AddFolderAppendsTheChosenFolderAsANewLine) {
    TempTree t;
    t.dir("one");
    t.dir("two");
    // The dialog gives its paths with slashes, on Windows too.
    const QString one = QDir::fromNativeSeparators(q(t.path("one")));
    const QString two = QDir::fromNativeSeparators(q(t.path("two")));

    struct Case {
        const char* name;
        QString before;
        // A cancelled dialog is one choice holding an empty string, not an empty vector. The
        // button is clicked once for each choice, so an empty vector would open no dialog at all.
        std::vector<QString> choices; // empty: cancel
        QString after;
    };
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
        std::vector<ModalScript::Handler> handlers;
        for (const QString& choice : c.choices)
            handlers.push_back(answer_folder_dialog(choice, &caption));
        // Has to exist before the first click: the click stays inside the dialog's own event loop,
        // and the script's timer, which runs in that loop, is what answers the dialog.
        ModalScript script(handlers);
        for (std::size_t i = 0; i < c.choices.size(); ++i)
            child<QPushButton>(w, "add_folder_button")->click();
        EXPECT_TRUE(script.done());
        EXPECT_EQ(caption, "Select Folder");
        EXPECT_EQ(list->toPlainText(), c.after);
    }
}

// The table fixes the order of the checks. The threshold comes first, since a bad threshold with
// no folders gives the threshold message. The earlier results survive a bad threshold but are gone
// when the folder list turns out empty, so clearing lies between the two checks.
TEST(Window, ThresholdAndFolderAlerts) {
    struct Case {
        const char* name;
        QString threshold;
        QString folders;
        QString message;
        bool results_kept;
    };
    // Signs and spaces are refused although common number parsers let them pass. Superscript two
    // is refused because it is not a decimal digit in Unicode; fullwidth digits are, and the
    // plain-text scan test below shows them accepted.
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
        results->setPlainText("earlier line (13 characters)");
        std::vector<SeenBox> seen;
        ModalScript script({testing::accept_box(seen)});
        child<QPushButton>(w, "scan_button")->click();
        // Can be checked straight after the click because the alert is modal: the click came back
        // when the script had pressed OK. No wait is needed, and the scan must not have started.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "Error");
        EXPECT_EQ(seen[0].text, c.message);
        EXPECT_EQ(seen[0].icon, QMessageBox::Warning);
        EXPECT_EQ(seen[0].buttons, QStringList{"OK"});
        // Over the window, centred on it.
        EXPECT_TRUE(seen[0].has_parent);
        // Two pixels of slack, counted across and down together, for the rounding when odd widths
        // and heights are halved.
        EXPECT_LE((seen[0].centre - w.frameGeometry().center()).manhattanLength(), 2);
        EXPECT_FALSE(w.scan_running());
        EXPECT_EQ(results->toPlainText(),
                  c.results_kept ? QString("earlier line (13 characters)") : QString());
    }
}

TEST(Window, ShowAlertShowsOneBoxAndReturnsWhenDismissed) {
    std::vector<SeenBox> seen;
    // Started ahead of the call because show_alert blocks until the box is dismissed; without a
    // script already polling, the call would not return.
    ModalScript script({testing::accept_box(seen)});
    MyApp w;
    w.show();
    w.show_alert("Some title", "Some message");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Some title");
    EXPECT_EQ(seen[0].text, "Some message");
    EXPECT_EQ(script.unexpected(), 0);
}

// Runs a whole scan as a user would and gives back the plain text of the results. The wait keeps
// the event loop turning, so the window can go on taking in lines, and gives up after ten seconds.
// The check is a non-fatal one because a function that returns a value cannot use a fatal one;
// after a timeout the text found so far is returned.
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
const char* const kMarkupName = "<b>x";
#endif

// Names that look like markup or entities must come back letter for letter, which fails as soon as
// a line is inserted as rich text.
TEST(Window, ScanListsEveryLongPathAsPlainText) {
    TempTree t;
    t.file(kMarkupName);
    t.file("a&amp;b");
    t.dir("sub");
    t.file("sub/report.txt");
    MyApp w;
    w.show();
    const QString r = q(t.root());
    // Length of the root and the slash after it, so that an entry's expected length is this plus
    // its relative path: "sub" gives base + 3 and "sub/report.txt" base + 14.
    const int base = r.size() + 1;
    // The length is passed in by hand and not measured from the path, so the printed count is
    // checked against an independent number.
    const auto line = [&](const std::string& rel, int length) {
        return q(t.path(rel)) + " (" + QString::number(length) + " characters)";
    };

    QString text = run_scan(w, "0", r);
    QStringList lines = text.split('\n');
    ASSERT_EQ(lines.size(), 4) << text.toStdString();
    // The subfolder is expected first and its content last, after the other entries of the root.
    // The two files in between are looked up without a position, since their order is left open.
    EXPECT_EQ(lines[0], line("sub", base + 3));
    EXPECT_TRUE(lines.contains(
        line(kMarkupName, base + static_cast<int>(std::string(kMarkupName).size()))));
    EXPECT_TRUE(lines.contains(line("a&amp;b", base + 7)));
    EXPECT_EQ(lines[3], line("sub/report.txt", base + 14));
    // The four entries are the folder, the two files beside it and the file inside it; the scanned
    // root itself is not counted.
    EXPECT_TRUE(child<QLabel>(w, "status_label")
                    ->text()
                    .startsWith("Scan complete: 4 entries checked, 4 long paths found"));

    // Fullwidth digits are the same threshold; a length equal to it is no hit.
    text = run_scan(w, QString::fromUtf16(u"\uff10") + QString::number(base + 13), r);
    // The threshold is a fullwidth zero followed by the digits of base + 13, one less than the
    // report's length. Were base 20, it would read as 33: the report at 34 is listed, while the
    // others, at most 30 long, are not.
    EXPECT_EQ(text, line("sub/report.txt", base + 14));

    // A new scan replaces the results; a list of line breaks alone finds nothing, silently.
    EXPECT_TRUE(run_scan(w, "0", "\n").isEmpty());
    // Three hundred nines fit no built-in integer. They must still count as a valid threshold that
    // no path exceeds, without wrapping round to a small number and without an alert, which no
    // script here would close.
    EXPECT_TRUE(run_scan(w, QString(300, '9'), r).isEmpty());
}

TEST(Window, UnreadableFoldersAreNamedInTheStatusLineOnly) {
    TempTree t;
    MyApp w;
    w.show();
    const QString missing = q(t.path("missing"));
    std::vector<SeenBox> seen;
    // No box is expected. The script is there so that an unwanted one is recorded and closed and
    // the test fails, where otherwise it would wait on a box nobody answers.
    ModalScript script({testing::accept_box(seen)});
    // The list has a missing folder, a blank line and a real folder. The status line must speak of
    // one folder, so the blank line is passed over and not reported as unreadable.
    run_scan(w, "0", missing + "\n\n" + q(t.root()));
    // Time for several polls of the script, which looks every 10 ms, so that a box opened just
    // after the scan would still be seen.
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
    // Each repeat lists the same files again, so the lines at threshold 0 come to files times
    // repeats: 2000 files and 2000 repeats give 4,000,000 lines from a tree that is quick to
    // create.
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
    // Must hold as soon as the click returns: the scan runs beside the event loop and not inside
    // the click. The list is long enough that it cannot be over by now.
    ASSERT_TRUE(w.scan_running());
    for (const char* name : locked)
        EXPECT_FALSE(child<QWidget>(w, name)->isEnabled()) << name;
    EXPECT_TRUE(child<QWidget>(w, "stop_scan_button")->isEnabled());
    EXPECT_TRUE(child<QWidget>(w, "second_textarea")->isEnabled());

    auto* results = child<QTextEdit>(w, "second_textarea");
    // Waits for the first lines to be shown, since stopping before that would leave nothing with
    // which to prove that the lines found are kept.
    ASSERT_TRUE(testing::wait_until([&] { return !results->document()->isEmpty(); }));
    EXPECT_TRUE(child<QLabel>(w, "status_label")->text().startsWith("Scanning: "));
    child<QPushButton>(w, "stop_scan_button")->click();
    ASSERT_TRUE(testing::wait_until([&] { return !w.scan_running(); }, 3000));

    for (const char* name : locked)
        EXPECT_TRUE(child<QWidget>(w, name)->isEnabled()) << name;
    const QString status = child<QLabel>(w, "status_label")->text();
    // The count is printed with thousands separators; they are taken out before it is converted,
    // so "12,345" becomes 12345.
    const QRegularExpressionMatch m =
        QRegularExpression("^Scan stopped: [0-9,]+ entries checked, ([0-9,]+) long paths found")
            .match(status);
    ASSERT_TRUE(m.hasMatch()) << status.toStdString();
    const int found = m.captured(1).remove(',').toInt();
    EXPECT_GT(found, 0);
    // Fewer than the 4,000,000 lines of a full scan shows that Stop really cut it short.
    EXPECT_LT(found, 2000 * 2000);
    // Lines are joined by breaks, so n lines hold n - 1 of them. The count in the status line has
    // to equal what is shown, which means that lines still queued when Stop was clicked are shown
    // as well.
    EXPECT_EQ(results->toPlainText().count('\n') + 1, found);

    // With no scan running, the stop button changes nothing.
    const QString before = results->toPlainText();
    child<QPushButton>(w, "stop_scan_button")->click();
    EXPECT_EQ(results->toPlainText(), before);
    EXPECT_EQ(child<QLabel>(w, "status_label")->text(), status);
}

// Runs the close helper, a real window closed mid-scan, on `folders`: main must end within a
// second, and the process with status 0.
void expect_closing_mid_scan_ends_promptly(const TempTree& t, const QString& folders) {
    // The folder list goes to the helper through a file because it may run to thousands of lines.
    // The file lies in the test's own tree and may be scanned with it, which does no harm as no
    // entries are counted here.
    const QString list_file = q(t.path("folders.txt"));
    QFile f(list_file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(folders.toUtf8());
    f.close();

    QProcess helper;
    helper.start(QStringLiteral(KESTOVAR_CLOSE_HELPER), {list_file});
    ASSERT_TRUE(helper.waitForFinished(20000));
    const QString out = QString::fromUtf8(helper.readAllStandardOutput());
    // Kept apart from the exit code because a crash is told by the exit status; the code means
    // something only after a normal exit.
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 0) << out.toStdString();
    // The pattern insists on running_at_close=1. A scan that ended before the helper closed its
    // window would print 0 and fail here, instead of passing the time limit without having tested
    // anything. The time printed covers the close, the end of the event loop and the destruction
    // of the window.
    const QRegularExpressionMatch m =
        QRegularExpression("running_at_close=1 exit_ms=([0-9]+)").match(out);
    ASSERT_TRUE(m.hasMatch()) << out.toStdString();
    EXPECT_LT(m.captured(1).toInt(), 1000);
}

TEST(Window, ClosingDuringAScanEndsTheProcessPromptly) {
    TempTree t;
    // 2000 files listed 5000 times make 10,000,000 entries, enough to be still under way when the
    // helper closes its window after 300 ms.
    const QString folders = slow_folder_list(t, 2000, 5000);
    // A fatal check inside a called function leaves just that function; this wrapper carries the
    // failure over and ends the test too.
    ASSERT_NO_FATAL_FAILURE(expect_closing_mid_scan_ends_promptly(t, folders));
}

#ifndef _WIN32
// A folder whose listing never returns (a share whose server is gone): Stop gives the window
// back within a second, saying that the scan was stopped and with the lines found ready to
// save; closing the window mid-scan ends main within a second, and the process with status 0
// once the system lets go of the thread left in the listing (the kill at exit interrupts it).
TEST(Window, StopAndCloseTakeUnderASecondWhileAListingHangsForGood) {
    TempTree t;
    t.dir("tree/a");
    for (int i = 0; i < 200; ++i)
        t.file("tree/a/f" + std::to_string(i));
    t.dir("tree/stuck/inside");
    // The tree is seen through a test file system that is told to hang on "stuck" and to add no
    // delay elsewhere, so the 200 files in "a" are listed quickly and the scan then stays in the
    // one folder.
    testing::FuseMount fs(t.path("tree"), {"LATENCYFS_HANG=stuck", "LATENCYFS_DELAY_US=0"});
    ASSERT_TRUE(fs.mounted()) << "could not mount the test file system (FUSE)";
    ASSERT_NO_FATAL_FAILURE(expect_closing_mid_scan_ends_promptly(t, q(fs.path())));

    {
        MyApp w;
        w.show();
        child<QLineEdit>(w, "path_length_input")->setText("0");
        child<QTextEdit>(w, "first_textarea")->setPlainText(q(fs.path()));
        child<QPushButton>(w, "scan_button")->click();
        auto* results = child<QTextEdit>(w, "second_textarea");
        ASSERT_TRUE(testing::wait_until([&] { return !results->document()->isEmpty(); }));
        QTest::qWait(300);
        // A walk of some two hundred entries would be over after the wait above, so a scan still
        // running is taken to be waiting in the hung listing, which is the state that Stop has to
        // deal with.
        ASSERT_TRUE(w.scan_running()) << "the scan did not come to the hung listing";
        QElapsedTimer since_stop;
        since_stop.start();
        child<QPushButton>(w, "stop_scan_button")->click();
        ASSERT_TRUE(testing::wait_until([&] { return !w.scan_running(); }, 3000));
        // The wait allows up to three seconds but the limit is one, so a stop that is merely slow
        // is reported with the time it took.
        EXPECT_LT(since_stop.elapsed(), 1000);
        const QString status = child<QLabel>(w, "status_label")->text();
        EXPECT_TRUE(status.startsWith("Scan stopped: ")) << status.toStdString();
        EXPECT_TRUE(child<QWidget>(w, "save_text_button")->isEnabled());
        EXPECT_TRUE(child<QWidget>(w, "save_word_button")->isEnabled());
        // The hung folder's own path was found while its parent was listed, before its content was
        // asked for, so it belongs to the lines that must survive the stop.
        EXPECT_TRUE(results->toPlainText().contains(q(fs.path() + "/stuck")));
    }
}
#endif

#ifndef _WIN32
// When the scan's thread cannot be made (a process limit reached), the scan ends at once with
// a status line that says so: it is never walked on the window's own thread, where a slow or
// hung folder would take the window with it. The window then scans as usual once threads can
// be made again. Run under the thread shim, in a child of this very program.
TEST(Window, AScanWhoseThreadCannotStartEndsAtOnceAndSaysSo) {
    // A preloaded library takes effect when a process starts, so the first pass through this test
    // starts the same program again with the shim and judges its outcome. The variable marks the
    // child, which skips this branch and so does not start a child of its own.
    if (!qEnvironmentVariableIsSet("KESTOVAR_UNDER_THREAD_SHIM")) {
        QProcess child_run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_PRELOAD", KESTOVAR_THREAD_SHIM);
        env.insert("KESTOVAR_UNDER_THREAD_SHIM", "1");
        // Taken out so that the child starts without a limit on threads. The limit is set further
        // down, after the window has been built and shown.
        env.remove("KESTOVAR_THREADS_ALLOWED");
        child_run.setProcessEnvironment(env);
        child_run.setProcessChannelMode(QProcess::MergedChannels);
        child_run.start(QCoreApplication::applicationFilePath(),
                        {"--gtest_filter=Window.AScanWhoseThreadCannotStartEndsAtOnceAndSaysSo"});
        ASSERT_TRUE(child_run.waitForFinished(30000));
        const QString out = QString::fromUtf8(child_run.readAll());
        EXPECT_EQ(child_run.exitCode(), 0) << out.toStdString();
        // The exit code is not enough: a filter that matches no test also ends with 0. Renaming
        // this test without changing the filter string is caught here.
        EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
        return;
    }
    TempTree t;
    for (int i = 0; i < 50; ++i)
        t.file("f" + std::to_string(i));
    MyApp w;
    w.show();
    child<QLineEdit>(w, "path_length_input")->setText("0");
    child<QTextEdit>(w, "first_textarea")->setPlainText(q(t.root()));
    auto* status = child<QLabel>(w, "status_label");
    auto* results = child<QTextEdit>(w, "second_textarea");

    qputenv("KESTOVAR_THREADS_ALLOWED", "0"); // from here on the shim refuses every thread
    // Proves that the limit is in force before anything is concluded from it; with no shim the
    // thread would simply start and the scan would succeed.
    ASSERT_THROW(std::thread([] {}).join(), std::system_error) << "the thread shim is not loaded";
    std::vector<SeenBox> alerts;
    ModalScript script({testing::accept_box(alerts)});
    QElapsedTimer clock;
    clock.start();
    child<QPushButton>(w, "scan_button")->click();
    // Taken before the wait, so that the time spent in the click itself is told apart from the
    // time until the scan counts as ended.
    const qint64 click_ms = clock.elapsed();
    ASSERT_TRUE(testing::wait_until([&] { return !w.scan_running(); }, 1000));
    EXPECT_LT(click_ms, 200); // nothing was walked in the click
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(status->text(), "Scan could not start: Resource temporarily unavailable.");
    EXPECT_TRUE(results->document()->isEmpty());
    EXPECT_TRUE(alerts.empty()); // the status line says it; no box
    for (const char* name : {"scan_button", "save_text_button", "add_folder_button"})
        EXPECT_TRUE(child<QWidget>(w, name)->isEnabled()) << name;
    child<QPushButton>(w, "stop_scan_button")->click(); // nothing to stop: changes nothing
    EXPECT_EQ(status->text(), "Scan could not start: Resource temporarily unavailable.");

    // The same window is used again on purpose: the failed start must leave nothing behind that
    // blocks the next scan, which has to find all 50 files.
    qunsetenv("KESTOVAR_THREADS_ALLOWED");
    child<QPushButton>(w, "scan_button")->click();
    ASSERT_TRUE(testing::wait_until([&] { return !w.scan_running(); }));
    EXPECT_TRUE(status->text().startsWith("Scan complete: 50 entries checked, 50 long paths"))
        << status->text().toStdString();
    EXPECT_EQ(results->toPlainText().count('\n') + 1, 50);
}
#endif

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
    // The 3000 plain files give a line each and the odd name gives two, hence files + 2.
    ASSERT_EQ(lines.size(), files + 2);

    auto* results = child<QTextEdit>(w, "second_textarea");
    QAbstractTextDocumentLayout* layout = results->document()->documentLayout();
    // Margin and row height are worked out from the document and not fixed, as they depend on the
    // font. The first block's height is shared among its rows, one more than its line separators;
    // this relies on the short paths not wrapping.
    const qreal m = results->document()->documentMargin();
    const qreal h =
        layout->blockBoundingRect(results->document()->firstBlock()).height() /
        std::max(1, results->document()->firstBlock().text().count(QChar::LineSeparator) + 1);
    ASSERT_GT(h, 0);
    EXPECT_NEAR(layout->documentSize().height(), lines.size() * h + 2 * m, 0.5);

    // Takes the first and last lines, some in the middle, and pairs on either side of 1024 and
    // 2048, so that an error of one line shows.
    for (const int k : {0, 1, 1023, 1024, 1500, 2047, 2048, static_cast<int>(lines.size()) - 1}) {
        SCOPED_TRACE(k);
        const int at = layout->hitTest(QPointF(m + 1, m + k * h + h / 2), Qt::FuzzyHit);
        ASSERT_GE(at, 0);
        QTextCursor c(results->document());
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
    // Qt returns breaks inside a selection as Unicode separators and not as line feeds, so the
    // lines are looked for one by one instead of comparing the whole string.
    const QString selected = results->textCursor().selectedText();
    EXPECT_TRUE(selected.startsWith(lines[0])) << selected.toStdString();
    EXPECT_TRUE(selected.contains(lines[1])) << selected.toStdString();

    // Scrolling to the end paints the last lines without laying out the rest.
    results->verticalScrollBar()->setValue(results->verticalScrollBar()->maximum());
    // Grabbing the viewport makes it paint at once, without waiting for the system to ask for it.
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

#include "results_layout.h"
#include "scan_session.h"
#include "text_report.h"
#include "word_report.h"

#include <QTextLayout>

#include <cmath>

namespace kestovar {
namespace {

// The visual lines of the block that holds `position`, as offsets into the block.
std::vector<int> line_starts(const QTextBlock& block) {
    // Empty for a block that has not been laid out, since its layout holds no lines yet. Callers
    // that compare breaks therefore make sure first that the block is laid out.
    std::vector<int> starts;
    const QTextLayout* layout = block.layout();
    for (int i = 0; layout && i < layout->lineCount(); ++i)
        starts.push_back(layout->lineAt(i).textStart());
    return starts;
}

// Where each text line of a block is broken into visual lines, relative to the text line.
std::vector<std::vector<int>> breaks_per_line(const QTextBlock& block) {
    // Walks the text and the row starts side by side. For "abcdef", a separator, then "gh", with
    // rows starting at 0, 4 and 7, the start at 4 is noted as a break, the separator at 6 opens a
    // second line beginning at 7, and the start at 7 is that line's own beginning and no break.
    // The result is {4} and an empty list.
    std::vector<std::vector<int>> out(1);
    const QString text = block.text();
    int line_start = 0;
    const std::vector<int> starts = line_starts(block);
    std::size_t next = 0;
    // Runs one step past the last character so that a row starting at the very end of the text is
    // taken in as well.
    for (int i = 0; i <= text.size(); ++i) {
        while (next < starts.size() && starts[next] == i) {
            if (i != line_start)
                out.back().push_back(i - line_start);
            ++next;
        }
        if (i < text.size() && text[i] == QChar::LineSeparator) {
            out.emplace_back();
            line_start = i + 1;
        }
    }
    return out;
}

// A finished scan whose lines are too wide for the results area, with the measures needed to aim
// at them: m is the document margin and h the height of one visual row. The tree is declared
// before the window, so the window is destroyed first.
struct WrappedScan {
    TempTree tree;
    MyApp window;
    QTextEdit* results = nullptr;
    QStringList lines;
    qreal m = 0;
    qreal h = 0;

    explicit WrappedScan(int files) {
        for (int i = 0; i < files; ++i)
            tree.file(std::string(180, 'x').append(" word_") + std::to_string(i));
        window.resize(800, 600);
        window.show();
        lines = run_scan(window, "0", q(tree.root())).split('\n');
        results = child<QTextEdit>(window, "second_textarea");
        m = results->document()->documentMargin();
        // Rounded up to whole pixels, as the rows of the results area are expected to be. The aims
        // below multiply it by a row number, so a fraction lost here would grow with every row.
        h = std::ceil(QFontMetricsF(results->document()->defaultFont()).lineSpacing());
        settle();
    }
    QAbstractTextDocumentLayout* layout() const { return results->document()->documentLayout(); }
    // Paints until the estimates of what is shown have been corrected.
    void settle() {
        // One round is not enough: painting replaces estimated heights by real ones, which can
        // move the scroll bar or the visible part and call for another paint. The events in
        // between deliver those changes.
        for (int i = 0; i < 5; ++i) {
            results->viewport()->grab();
            QApplication::processEvents();
        }
    }
    QString line_at(const QPointF& point) const {
        // Gives the whole text line under a point, whichever of its visual rows was hit. Moving a
        // cursor to the start and end of the line would stop at the row, so the search goes
        // outwards to the nearest separators: in "ab", separator, "cd", a hit at offset 4 runs
        // from 3 to 5 and gives "cd".
        const int at = layout()->hitTest(point, Qt::FuzzyHit);
        QTextCursor c(results->document());
        c.setPosition(at);
        // From the hit to the ends of its text line (line separators end lines too).
        QTextBlock block = c.block();
        const QString text = block.text();
        int from = at - block.position(), to = from;
        while (from > 0 && text[from - 1] != QChar::LineSeparator)
            --from;
        while (to < text.size() && text[to] != QChar::LineSeparator)
            ++to;
        return text.mid(from, to - from);
    }
};

// Uses Qt's own layout as the reference: the same text at the same width and style must break at
// the same characters.
TEST(Window, ResultsWrapAtTheWidgetWidthAsAPlainTextEditDoes) {
    WrappedScan s(40);
    ASSERT_EQ(s.lines.size(), 40);
    EXPECT_EQ(s.results->lineWrapMode(), QTextEdit::WidgetWidth);
    EXPECT_EQ(s.results->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    EXPECT_FALSE(s.results->horizontalScrollBar()->isVisible());
    EXPECT_NEAR(s.layout()->documentSize().width(), s.results->viewport()->width(), 1);

    // A plain text edit of the same size and style, holding the same text.
    QTextEdit plain;
    plain.setStyleSheet(s.results->styleSheet());
    plain.resize(s.results->size());
    plain.setReadOnly(true);
    plain.setPlainText(s.lines.join('\n'));
    plain.show();
    plain.viewport()->grab();
    // Row breaks depend on the width, so unless the two viewports are equally wide the comparison
    // below would say nothing.
    ASSERT_EQ(plain.viewport()->width(), s.results->viewport()->width());

    const QTextBlock first = s.results->document()->firstBlock();
    ASSERT_TRUE(static_cast<ResultsLayout*>(s.layout())->is_laid_out(first));
    const std::vector<std::vector<int>> ours = breaks_per_line(first);
    ASSERT_GE(ours.size(), 1u);
    int wrapped = 0;
    QTextBlock reference = plain.document()->firstBlock();
    // The two documents are cut up differently. The results area keeps many text lines in one
    // block, joined by separators, while the plain edit has a block for each line, so line k of
    // the first block is set against the k-th block of the reference.
    for (std::size_t k = 0; k < ours.size() && reference.isValid();
         ++k, reference = reference.next()) {
        SCOPED_TRACE(k);
        ASSERT_EQ(reference.text(), s.lines[static_cast<int>(k)]);
        // The standard layout lays out lazily, up to the block asked for.
        plain.document()->documentLayout()->blockBoundingRect(reference);
        const std::vector<std::vector<int>> theirs = breaks_per_line(reference);
        ASSERT_EQ(theirs.size(), 1u);
        EXPECT_EQ(ours[k], theirs[0]);
        wrapped += ours[k].empty() ? 0 : 1;
    }
    // Without this the comparison could succeed on lines that never wrap, where both sides have no
    // breaks at all.
    EXPECT_EQ(wrapped, static_cast<int>(ours.size())); // every line here is wider than the area
    // Wrapping shows, it does not change the text.
    EXPECT_EQ(s.results->toPlainText(), s.lines.join('\n'));
    EXPECT_EQ(results_plain_text(*s.results->document()), s.lines.join('\n'));
}

// Points on a continuation row have to be turned into offsets that count on from the row above,
// not from the row's own beginning.
TEST(Window, HitTestingFindsTheCharacterOnASecondVisualLine) {
    WrappedScan s(40);
    const QTextBlock block = s.results->document()->firstBlock();
    const QTextLayout* layout = block.layout();
    ASSERT_GE(layout->lineCount(), 3);
    const QTextLine second = layout->lineAt(1);
    ASSERT_GT(second.textStart(), 0);
    // Makes sure that the second row continues the first result line and is not the start of the
    // next one.
    ASSERT_LT(second.textStart(), s.lines[0].size()); // still the first result line
    for (const int offset : {0, 1, 7, 20}) {
        SCOPED_TRACE(offset);
        const int target = second.textStart() + offset;
        // The middle of the character's left half.
        const qreal x = second.cursorToX(target) + 1;
        // Half way down the second row, so 1.5 rows below the margin.
        const int at = s.layout()->hitTest(QPointF(s.m + x, s.m + 1.5 * s.h), Qt::FuzzyHit);
        EXPECT_EQ(at, block.position() + target);
    }
    // Each visual line maps into the result line that it shows.
    int visual = 0;
    for (int k = 0; k < 3; ++k) {
        const int rows =
            static_cast<int>(breaks_per_line(block)[static_cast<std::size_t>(k)].size()) + 1;
        for (int r = 0; r < rows; ++r, ++visual)
            EXPECT_EQ(s.line_at(QPointF(s.m + 2, s.m + (visual + 0.5) * s.h)), s.lines[k])
                << "line " << k << " row " << r;
    }
}

TEST(Window, SelectingAcrossWrappedLinesWithTheMouse) {
    WrappedScan s(40);
    const QTextBlock block = s.results->document()->firstBlock();
    const QTextLine second = block.layout()->lineAt(1);
    // Ten characters into the second row, counted from the start of the block. The first line
    // starts there as well, so the selected text must be that line's first end_at characters, with
    // no break where it merely wraps.
    const int end_at = second.textStart() + 10;
    QWidget* viewport = s.results->viewport();
    const QPoint from(static_cast<int>(s.m) + 1, static_cast<int>(s.m + s.h / 2));
    const QPoint to(static_cast<int>(s.m + second.cursorToX(end_at)) + 1,
                    static_cast<int>(s.m + 1.5 * s.h));
    QTest::mousePress(viewport, Qt::LeftButton, {}, from);
    QMouseEvent drag(QEvent::MouseMove, to, viewport->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(viewport, &drag);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
    EXPECT_EQ(s.results->textCursor().selectedText(), s.lines[0].left(end_at));
}

TEST(Window, ScrollingToTheEndOfWrappedLinesShowsTheLastLine) {
    WrappedScan s(3000); // several chunks, most of them only estimated
    ASSERT_EQ(s.lines.size(), 3000);
    QScrollBar* bar = s.results->verticalScrollBar();
    const qreal estimated = s.layout()->documentSize().height();
    // Checked before the scrolling, while most blocks are still estimated: counting one row for
    // each line would give about half of what is needed and a scroll bar that is far too short.
    EXPECT_GT(estimated, 2.0 * 3000 * s.h); // each line takes at least two visual lines
    // Jumping to the end lays out the blocks there, which corrects the document's height and so
    // moves the maximum. The jump is repeated until the end stays put.
    for (int i = 0; i < 5; ++i) {
        bar->setValue(bar->maximum());
        s.settle();
    }
    // The scroll range has to follow the corrected height exactly; if it lagged behind, the last
    // rows could not be reached.
    EXPECT_EQ(bar->maximum(), static_cast<int>(std::ceil(s.layout()->documentSize().height())) -
                                  s.results->viewport()->height());
    const QTextBlock last = s.results->document()->lastBlock();
    EXPECT_TRUE(static_cast<ResultsLayout*>(s.layout())->is_laid_out(last));
    const qreal bottom = s.layout()->documentSize().height() - s.m - s.h / 2;
    EXPECT_EQ(s.line_at(QPointF(s.m + 2, bottom)), s.lines.back());
    // The last block's rectangle ends where the document does.
    EXPECT_NEAR(s.layout()->blockBoundingRect(last).bottom(),
                s.layout()->documentSize().height() - s.m, 0.5);
    EXPECT_EQ(results_plain_text(*s.results->document()), s.lines.join('\n'));
}

TEST(Window, HeightsOfBlocksNotYetLaidOutFollowWhatLaidOutLinesShow) {
    // Long words leave room at the ends of rows that the average character width misses.
    TempTree t;
    // Six words of 37 letters and a number. A row ends where the next long word no longer fits, so
    // more rows are needed than the number of characters alone suggests, and the estimate has to
    // learn that from the rows it has seen.
    for (int i = 0; i < 2000; ++i) {
        std::string name;
        for (int w = 0; w < 6; ++w)
            name += std::string(37, static_cast<char>('a' + (i + w) % 26)) + ' ';
        t.file(name + std::to_string(i));
    }
    MyApp w;
    w.resize(800, 600);
    w.show();
    const QString text = run_scan(w, "0", q(t.root()));
    auto* results = child<QTextEdit>(w, "second_textarea");
    auto* layout = static_cast<ResultsLayout*>(results->document()->documentLayout());
    QTextDocument* doc = results->document();
    // With four blocks or more, the middle one lies well below the part that is painted, so it is
    // still an estimate.
    ASSERT_GE(doc->blockCount(), 4);
    // A block further down, not painted yet: its estimate against its real height. Painted
    // until the window is settled: a scroll bar that comes late narrows the lines and starts
    // the learning of rows over, and a slow machine may take more rounds than a fast one.
    const QTextBlock block = doc->findBlockByNumber(doc->blockCount() / 2);
    QElapsedTimer clock;
    clock.start();
    int steady = 0;
    // Runs at least five rounds, then goes on until three in a row change neither the block's
    // estimated height nor the viewport's width, or until ten seconds have passed.
    for (int round = 0; round < 5 || (steady < 3 && clock.elapsed() < 10000); ++round) {
        const qreal before = layout->blockBoundingRect(block).height();
        const int width = results->viewport()->width();
        results->viewport()->grab();
        QApplication::processEvents();
        const bool same = layout->blockBoundingRect(block).height() == before &&
                          results->viewport()->width() == width;
        steady = same ? steady + 1 : 0;
    }
    ASSERT_TRUE(layout->is_laid_out(doc->firstBlock()));
    ASSERT_FALSE(layout->is_laid_out(block));
    // The estimate is read before the hit test, which lays the block out and replaces the estimate
    // for good. The allowance below is two per cent: for a real height of 1000 the estimate may
    // lie between 980 and 1020.
    const qreal estimated = layout->blockBoundingRect(block).height();
    const QRectF where = layout->blockBoundingRect(block);
    layout->hitTest(where.topLeft() + QPointF(1, 1), Qt::FuzzyHit);
    ASSERT_TRUE(layout->is_laid_out(block));
    const qreal real = layout->blockBoundingRect(block).height();
    EXPECT_NEAR(estimated, real, 0.02 * real);
    EXPECT_EQ(results->toPlainText(), text);
}

TEST(Window, ChangingTheWidthWrapsTheLinesAgain) {
    WrappedScan s(40);
    // Wide first, then as narrow as the window goes, which depends on the platform's fonts.
    s.window.resize(1600, 600);
    QApplication::processEvents();
    s.settle();
    const QTextBlock block = s.results->document()->firstBlock();
    // Kept as plain numbers because the block's layout is broken anew after the next resize, when
    // it answers with the narrow rows.
    const int wide_rows = block.layout()->lineCount();
    const int wide_width = s.results->viewport()->width();
    // Asking for less than the window's minimum would not make it any narrower, so the larger of
    // the two is requested.
    s.window.resize(std::max(500, s.window.minimumSizeHint().width()), 600);
    QApplication::processEvents();
    s.settle();
    ASSERT_LT(s.results->viewport()->width(), wide_width);
    EXPECT_NEAR(s.layout()->documentSize().width(), s.results->viewport()->width(), 1);
    const int narrow_rows = block.layout()->lineCount();
    EXPECT_GT(narrow_rows, wide_rows);
    for (int i = 0; i < block.layout()->lineCount(); ++i)
        EXPECT_LE(block.layout()->lineAt(i).naturalTextWidth(),
                  s.results->viewport()->width() - 2 * s.m + 0.5);
    EXPECT_EQ(s.line_at(QPointF(s.m + 2, s.m + 0.5 * s.h)), s.lines[0]);
    EXPECT_EQ(s.results->toPlainText(), s.lines.join('\n'));

    // A new scan clears the area and still wraps at the new width.
    const QStringList again = run_scan(s.window, "0", q(s.tree.root())).split('\n');
    EXPECT_EQ(again, s.lines);
    s.settle();
    const QTextBlock fresh = s.results->document()->firstBlock();
    // Clearing the area for a new scan must not bring back the default layout. This is also what
    // makes the static cast in the next check valid.
    ASSERT_NE(qobject_cast<ResultsLayout*>(s.layout()), nullptr);
    ASSERT_TRUE(static_cast<ResultsLayout*>(s.layout())->is_laid_out(fresh));
    // The same text at the same width has to give the same number of rows, so nothing of the
    // earlier, wide layout may be left over.
    EXPECT_EQ(fresh.layout()->lineCount(), narrow_rows);
}

struct PlainTextCase {
    const char* name;
    QString text;
};

// Saving reads the results area in pieces: read in pieces of one unit, a few, or many, it
// gives the very reports that its text in one string gives.
void expect_same_reports_from_pieces(const QTextDocument& document) {
    const QString whole = results_plain_text(document);
    // The reason too: a character that the system's encoding lacks fails both alike.
    auto text_of = [](const Fill& fill) {
        // Collects what a fill hands out and empties the piece each time, so that bytes already
        // taken are not seen again. The reason is put in front, so one comparison covers the
        // outcome and the content.
        std::string bytes;
        const std::string reason = fill([&](std::string& piece) {
            bytes.append(piece);
            piece.clear();
            return true;
        });
        return reason + "|" + bytes;
    };
    // A fixed date, so that two Word reports made at different moments can be equal byte for byte.
    const std::string date = "2026-01-02T03:04:05Z";
    // One unit puts the cuts as close together as can be asked for, which tests whatever has to be
    // carried across them, such as the surrogate pair in the special case. 4 << 20 is 4,194,304
    // units, more than any of these documents holds.
    for (const qsizetype units : {qsizetype(1), qsizetype(7), qsizetype(4) << 20}) {
        SCOPED_TRACE(units);
        const ResultsPieces pieces = results_plain_pieces(document, units);
        EXPECT_EQ(text_of(text_report_fill(pieces, u"3", u"\n")),
                  text_of(text_report_fill(whole, u"3", u"\n")));
        EXPECT_EQ(render_word_report(pieces, u"3", date).bytes,
                  render_word_report(whole, u"3", date).bytes);
    }
}

// The standard against which the area's own reading is checked is Qt's toPlainText, which turns
// separators and frame marks into line feeds and no-break spaces into spaces.
TEST(Window, ResultsReadBackEqualsThePlainTextOfTheArea) {
    const std::vector<PlainTextCase> cases = {
        {"empty", QString()},
        {"one_line", "a (1 characters)"},
        {"trailing_break", "a\n"},
        {"blank_lines", "\n\n a \n\n"},
        {"special",
         QString::fromUtf16(u"nbsp\u00a0x\u2028ls\u2029ps\ufdd0b\ufdd1e\r\tt\U0001F600")},
        {"separators_only", QString::fromUtf16(u"\u2028\u2028\u2029\u00a0")},
        {"mixed_runs",
         [] {
             // Specials at every offset within runs of plain characters.
             const char16_t cycle[] = {u'a', 0x00A0, u'b', u'c',   0x2028, 0x00E9,
                                       u'd', 0xFDD1, u'e', 0x00A1, 0x2027, 0x202A};
             // Near the characters that Qt converts, the cycle has neighbours that must pass
             // unchanged: U+00A1 beside U+00A0, and U+2027 and U+202A on either side of the two
             // separators. They catch a range that is one too wide.
             QString text;
             for (int i = 0; i < 997; ++i)
                 text += QChar(cycle[(i * 7 + i / 12) % 12]);
             // Seven and twelve share no factor, so each twelve steps take every character once;
             // the added i / 12 starts the next round one place further on, which varies the
             // neighbours.
             return text;
         }()},
    };
    for (const PlainTextCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTextEdit edit;
        edit.document()->setDocumentLayout(new ResultsLayout(edit.document()));
        edit.setPlainText(c.text);
        EXPECT_EQ(results_plain_text(*edit.document()), edit.toPlainText());
        // Chunks appended as the scan does: a paragraph break, then lines joined by U+2028.
        QTextCursor cursor(edit.document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QString::fromUtf16(u"\nx\u2028y\u00a0z"));
        EXPECT_EQ(results_plain_text(*edit.document()), edit.toPlainText());
        expect_same_reports_from_pieces(*edit.document());
    }
    // A table holds characters that belong to no block: still the same text.
    QTextEdit edit;
    QTextCursor cursor(edit.document());
    cursor.insertText("before");
    cursor.insertTable(2, 2);
    cursor.insertText("cell");
    EXPECT_EQ(results_plain_text(*edit.document()), edit.toPlainText());
    expect_same_reports_from_pieces(*edit.document());
}

// Every result line of a scan, as the session queues them (a name may hold line breaks).
QStringList session_lines(const QString& folder) {
    ScanSession session(0, {folder});
    QStringList lines;
    // Connected before the start so that the signal cannot be missed. Chunks are taken until an
    // empty one comes, and a chunk may hold many lines.
    QObject::connect(&session, &ScanSession::finished, [&] {
        std::vector<int> ends;
        for (QString c = session.take_chunk(&ends); !c.isEmpty(); c = session.take_chunk(&ends)) {
            // The ends mark where each line stops, since splitting at breaks would cut a name that
            // contains one. Chunks after the first begin with a break, which is skipped. For a
            // break, "ab", a break and "cd" with ends 3 and 6, the pieces are taken at 1 to 3 and
            // 4 to 6.
            int start = lines.isEmpty() ? 0 : 1;
            for (const int end : ends) {
                lines << c.mid(start, end - start);
                start = end + 1;
            }
        }
    });
    session.start();
    // The lines are waited for as well as the end of the scan, because they arrive with the
    // finished signal. A folder without entries would therefore run into the timeout.
    EXPECT_TRUE(testing::wait_until([&] { return !session.running() && !lines.isEmpty(); }));
    return lines;
}

TEST(Window, AFullResultsAreaStopsTakingLinesWhileTheScanGoesOnCounting) {
    TempTree t;
    const int files = 5000;
    for (int i = 0; i < files; ++i)
        t.file(std::string("file_").append(std::to_string(i)));
        // A break inside a name is no place to cut. Windows names hold no line feed.
#ifndef _WIN32
    t.file("line\nfeed");
#endif
    t.file("sep\xe2\x80\xa8"
           "arator");
    // The two names with a break inside, or just the one with the separator on Windows.
    const int odd = 2 - kWindows;
    const QString r = q(t.root());
    const QStringList all = session_lines(r);
    ASSERT_EQ(all.size(), files + odd);
    // The text expected when the first k results are shown. A separator inside a name is read back
    // as a line feed, so it is changed here in the same way.
    const auto shown_text = [&](int k) {
        QString text = QStringList(all.mid(0, k)).join('\n');
        return text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    };
    // An empty document already counts one character, so a capacity of 1 has room for no line at
    // all: k is 0 and the area stays empty. The larger two cut the list somewhere in the middle.
    for (const qsizetype capacity : {qsizetype(1), qsizetype(30000), qsizetype(100000)}) {
        SCOPED_TRACE(capacity);
        MyApp w;
        w.set_results_capacity(capacity);
        w.show();
        const QString text = run_scan(w, "0", r);
        auto* results = child<QTextEdit>(w, "second_textarea");
        const QString status = child<QLabel>(w, "status_label")->text();
        // The part from " found in " on holds the time taken and is left out. The total has to
        // include the lines that were not shown, and one arg call fills both places marked %1.
        EXPECT_EQ(status.left(status.indexOf(" found in ")),
                  QStringLiteral("Scan complete: %1 entries checked, %1 long paths")
                      .arg(QLocale(QLocale::English).toString(files + odd)));
        const QRegularExpressionMatch m =
            QRegularExpression(
                " The results area is full: it shows the first ([0-9,]+) of them\\.$")
                .match(status);
        ASSERT_TRUE(m.hasMatch()) << status.toStdString();
        const int k = m.captured(1).remove(',').toInt();
        ASSERT_LT(k, all.size());
        // The first k whole result lines, and as many as fit.
        EXPECT_EQ(text, shown_text(k));
        EXPECT_LE(results->document()->characterCount(), capacity);
        // Together with the check above this pins the cut down: what is shown fits, and the next
        // line with its joining break would not have fitted, so the area did not stop early.
        EXPECT_GT(results->document()->characterCount() + all[k].size() + 1, capacity);
        // A report reads back what is shown.
        EXPECT_EQ(results_plain_text(*results->document()), text);
    }
    // Room for everything: no word about a limit.
    MyApp w;
    // Far more than some five thousand short paths need, so the whole list is shown and the status
    // line must not mention a full area.
    w.set_results_capacity(10'000'000);
    w.show();
    EXPECT_EQ(run_scan(w, "0", r), shown_text(static_cast<int>(all.size())));
    EXPECT_FALSE(child<QLabel>(w, "status_label")->text().contains("full"));
}

} // namespace
} // namespace kestovar
