// The save loop through the real save dialog and alert box. Root ignores permission bits, so
// on POSIX this program drops to user nobody before anything else; if it cannot, it fails. On
// Windows a read-only file and a file held open without share-write are the refusals; under
// Wine the test runs as nobody too (wine_unprivileged.sh).
#include "fixture_tree.h"
#include "window_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTextCursor>

#include <cstdio>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace kestovar {
namespace {

using testing::child;
using testing::ModalScript;
using testing::SeenBox;

struct SeenDialog {
    QString caption;
    QStringList filters;
    QString directory_hint;
};

// Chooses `path` in the save dialog (empty: cancel) and records how the dialog was set up.
ModalScript::Handler save_dialog(const QString& path, std::vector<SeenDialog>& seen) {
    return [path, &seen](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr) << modal->metaObject()->className();
        seen.push_back(
            {dialog->windowTitle(), dialog->nameFilters(), dialog->selectedFiles().value(0)});
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        testing::choose_in_file_dialog(dialog, path);
    };
}

// The dialog's own question before it returns an existing file: yes, replace it.
ModalScript::Handler confirm_replace() {
    return [](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr) << modal->metaObject()->className();
        box->button(QMessageBox::Yes)->click();
    };
}

QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

class SaveLoop : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef _WIN32
        ASSERT_NE(::geteuid(), 0u) << "the save tests must not run as root";
#endif
        ASSERT_TRUE(dir_.isValid());
        refused_ = dir_.filePath("refused.txt");
        QFile f(refused_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("held before\n");
        f.close();
        // Mode 0444; on Windows the read-only attribute.
        ASSERT_TRUE(QFile::setPermissions(refused_, QFileDevice::ReadOwner | QFileDevice::ReadUser |
                                                        QFileDevice::ReadGroup |
                                                        QFileDevice::ReadOther));
        window_.show();
        child<QLineEdit>(window_, "path_length_input")->setText("250");
    }

    void click_save(const char* button) {
        child<QPushButton>(window_, button)->click();
    }

    QTemporaryDir dir_;
    QString refused_;
    MyApp window_;
};

#ifdef _WIN32
const QByteArray kEmptyReport = "There were 0 paths longer than 250.\r\n"
                                "The following is the list of these paths:\r\n\r\n";
#else
const QByteArray kEmptyReport = "There were 0 paths longer than 250.\n"
                                "The following is the list of these paths:\n\n";
#endif

TEST_F(SaveLoop, CancellingTheFirstDialogWritesNothingAndSaysNothing) {
    std::vector<SeenDialog> dialogs;
    ModalScript script({save_dialog(QString(), dialogs)});
    click_save("save_text_button");
    EXPECT_TRUE(script.done());
    QTest::qWait(50);
    EXPECT_EQ(script.unexpected(), 0);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].caption, "Save Text File");
    EXPECT_EQ(dialogs[0].filters, QStringList{"Text Files (*.txt)"});
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{"refused.txt"});
}

TEST_F(SaveLoop, ARefusalIsToldThenTheDialogOpensAgainUntilCancelled) {
    std::vector<SeenDialog> dialogs;
    std::vector<SeenBox> alerts;
    ModalScript script({save_dialog(refused_, dialogs), confirm_replace(),
                        testing::accept_box(alerts), save_dialog(refused_, dialogs),
                        confirm_replace(), testing::accept_box(alerts),
                        save_dialog(refused_, dialogs), confirm_replace(),
                        testing::accept_box(alerts), save_dialog(QString(), dialogs)});
    click_save("save_text_button");
    EXPECT_TRUE(script.done());
    QTest::qWait(50);
    EXPECT_EQ(script.unexpected(), 0);
    ASSERT_EQ(alerts.size(), 3u);
    for (const SeenBox& alert : alerts) {
        EXPECT_EQ(alert.title, "Error");
        EXPECT_EQ(alert.text, "Cannot save to " + refused_ + ". The file may be in use.");
        EXPECT_EQ(alert.icon, QMessageBox::Warning);
    }
    ASSERT_EQ(dialogs.size(), 4u);
    for (const SeenDialog& d : dialogs)
        EXPECT_EQ(d.caption, "Save Text File");
    EXPECT_EQ(read(refused_), "held before\n");
}

TEST_F(SaveLoop, ARefusalThenAWritablePathWritesTheReportThere) {
    const QString good = dir_.filePath("good.txt");
    std::vector<SeenDialog> dialogs;
    std::vector<SeenBox> alerts;
    ModalScript script({save_dialog(refused_, dialogs), confirm_replace(),
                        testing::accept_box(alerts), save_dialog(good, dialogs)});
    click_save("save_text_button");
    EXPECT_TRUE(script.done());
    QTest::qWait(50);
    EXPECT_EQ(script.unexpected(), 0);
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(read(good), kEmptyReport);
    EXPECT_EQ(read(refused_), "held before\n");
}

TEST_F(SaveLoop, AnyOtherFailureEndsTheSaveWithItsReason) {
    std::vector<SeenDialog> dialogs;
    std::vector<SeenBox> alerts;
#ifdef _WIN32
    // A folder that does not exist: no refusal, so no second dialog.
    const QString path = dir_.filePath("none/r.txt");
    const QString message = "Cannot save to " + path + ": " +
                            QString::fromStdString(testing::missing_parent_reason()) + ".";
    ModalScript script({save_dialog(path, dialogs), testing::accept_box(alerts)});
#else
    const QString message = "Cannot save to /dev/full: No space left on device.";
    ModalScript script(
        {save_dialog("/dev/full", dialogs), confirm_replace(), testing::accept_box(alerts)});
#endif
    click_save("save_text_button");
    EXPECT_TRUE(script.done());
    QTest::qWait(100);
    EXPECT_EQ(script.unexpected(), 0); // no second dialog
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Error");
    EXPECT_EQ(alerts[0].text, message);
}

#ifdef _WIN32
TEST_F(SaveLoop, AReportHeldOpenByAnotherProgramIsARefusalForBothKinds) {
    for (const char* button : {"save_text_button", "save_word_button"}) {
        SCOPED_TRACE(button);
        const QString held_path = dir_.filePath("open-elsewhere");
        QFile f(held_path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("in use\n");
        f.close();
        testing::HeldOpen held(QDir::toNativeSeparators(held_path).toStdString());
        ASSERT_TRUE(held.ok());
        std::vector<SeenDialog> dialogs;
        std::vector<SeenBox> alerts;
        ModalScript script({save_dialog(held_path, dialogs), confirm_replace(),
                            testing::accept_box(alerts), save_dialog(QString(), dialogs)});
        click_save(button);
        EXPECT_TRUE(script.done());
        QTest::qWait(50);
        EXPECT_EQ(script.unexpected(), 0);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].text, "Cannot save to " + held_path + ". The file may be in use.");
        EXPECT_EQ(dialogs.size(), 2u);
        EXPECT_EQ(read(held_path), "in use\n");
    }
}
#endif

TEST_F(SaveLoop, WordReportGoesThroughTheSameLoop) {
    const QString good = dir_.filePath("report.docx");
    std::vector<SeenDialog> dialogs;
    std::vector<SeenBox> alerts;
    ModalScript script({save_dialog(refused_, dialogs), confirm_replace(),
                        testing::accept_box(alerts), save_dialog(good, dialogs)});
    click_save("save_word_button");
    EXPECT_TRUE(script.done());
    QTest::qWait(50);
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].caption, "Save Word Document");
    EXPECT_EQ(dialogs[0].filters, QStringList{"Word Documents (*.docx)"});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].text, "Cannot save to " + refused_ + ". The file may be in use.");
    EXPECT_TRUE(read(good).startsWith("PK\x03\x04"));
    EXPECT_EQ(read(refused_), "held before\n");
}

// A results area of `lines` long result lines, put in as a scan puts them.
void fill_results(MyApp& window, int lines) {
    QTextCursor end(child<QTextEdit>(window, "second_textarea")->document());
    QString chunk;
    for (int i = 0; i < lines; ++i) {
        const QString path = QStringLiteral("/srv/share/%1/").arg(i % 97) +
                             QString(180, 'a' + i % 26) + QStringLiteral("/file %1.txt").arg(i);
        if (i > 0)
            chunk += QLatin1Char('\n');
        chunk += path + QStringLiteral(" (%1 characters)").arg(path.size());
        if (chunk.size() > (1 << 20) || i + 1 == lines) {
            end.movePosition(QTextCursor::End);
            end.insertText(chunk);
            chunk.clear();
        }
    }
}

// Calls `during` once, from the window's own event loop, while a report is being written;
// counts the beats of that loop meanwhile.
class DuringTheWrite {
  public:
    DuringTheWrite(MyApp& window, std::function<void()> during)
        : window_(window), during_(std::move(during)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (!window_.report_being_written())
                return;
            ++beats_;
            if (!called_) {
                called_ = true;
                during_();
            }
        });
        timer_.start();
    }
    int beats() const { return beats_; }

  private:
    MyApp& window_;
    std::function<void()> during_;
    bool called_ = false;
    int beats_ = 0;
    QTimer timer_;
};

// While a report is written the window's loop goes on (it repaints and takes input), and the
// buttons that would start a scan or another save, or open the folder dialog, do nothing.
TEST_F(SaveLoop, TheWindowAnswersWhileAReportIsWrittenAndStartsNothingElse) {
    fill_results(window_, 150000);
    child<QTextEdit>(window_, "first_textarea")->setPlainText(dir_.path());
    for (const char* button : {"save_text_button", "save_word_button"}) {
        SCOPED_TRACE(button);
        const QString path = dir_.filePath(QStringLiteral("busy-%1").arg(QLatin1String(button)));
        std::vector<SeenDialog> dialogs;
        ModalScript script({save_dialog(path, dialogs)});
        bool scanned = false;
        DuringTheWrite during(window_, [&] {
            EXPECT_FALSE(QFile::exists(path)); // not yet whole, so not yet there
            for (const char* other :
                 {"scan_button", "save_text_button", "save_word_button", "add_folder_button"})
                child<QPushButton>(window_, other)->click();
            scanned = window_.scan_running();
            child<QLineEdit>(window_, "path_length_input")->setText("999");
        });
        click_save(button);
        EXPECT_TRUE(script.done());
        QTest::qWait(50);
        EXPECT_EQ(script.unexpected(), 0); // no second save dialog, no folder dialog
        EXPECT_GT(during.beats(), 2) << "the window's loop did not run during the write";
        EXPECT_FALSE(scanned);
        EXPECT_FALSE(window_.scan_running());
        // The report has every line and the threshold that the field held when it began.
        const QByteArray report = read(path);
        if (QLatin1String(button) == QLatin1String("save_text_button"))
            EXPECT_TRUE(report.startsWith("There were 150000 paths longer than 250."));
        else
            EXPECT_TRUE(report.startsWith("PK\x03\x04"));
        child<QLineEdit>(window_, "path_length_input")->setText("250");
    }
}

// Closing the window while a report is written calls the save off: the old report at the path
// stays as it was, a new one does not appear, nothing else is left in the folder, and no
// message follows.
TEST_F(SaveLoop, ClosingTheWindowMidSaveAbandonsItAndLeavesNothingBehind) {
    fill_results(window_, 300000);
    const QString old_report = dir_.filePath("old.txt");
    {
        QFile f(old_report);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("the old report\n");
    }
    struct Case {
        const char* button;
        QString path;
        bool replaces;
    };
    const std::vector<Case> cases = {
        {"save_text_button", dir_.filePath("new.txt"), false},
        {"save_text_button", old_report, true},
        {"save_word_button", dir_.filePath("new.docx"), false},
        {"save_word_button", old_report, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " " + c.path.toStdString());
        window_.show();
        std::vector<SeenDialog> dialogs;
        std::vector<ModalScript::Handler> handlers = {save_dialog(c.path, dialogs)};
        if (c.replaces)
            handlers.push_back(confirm_replace());
        ModalScript script(handlers);
        QElapsedTimer since_close;
        DuringTheWrite during(window_, [&] {
            since_close.start();
            window_.close();
        });
        click_save(c.button);
        ASSERT_TRUE(since_close.isValid()) << "the write ended before the window was closed";
        EXPECT_LT(since_close.elapsed(), 2000); // called off at its next piece, not written out
        EXPECT_TRUE(script.done());
        QTest::qWait(50);
        EXPECT_EQ(script.unexpected(), 0); // no alert, no further dialog
        EXPECT_FALSE(window_.save_running());
        EXPECT_EQ(read(old_report), "the old report\n");
        QStringList left = QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden);
        left.sort();
        EXPECT_EQ(left, (QStringList{"old.txt", "refused.txt"}));
    }
}

} // namespace
} // namespace kestovar

#ifdef _WIN32
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
#else
int main(int argc, char** argv) {
    if (::geteuid() == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::geteuid() == 0) {
            std::fprintf(stderr, "could not drop to user nobody\n");
            return 1;
        }
    }
    // Nobody has no home; give the toolkit places of its own.
    char runtime[] = "/tmp/kestovar-save-XXXXXX";
    if (!::mkdtemp(runtime))
        return 1;
    qputenv("XDG_RUNTIME_DIR", runtime);
    qputenv("HOME", runtime);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    QDir(QString::fromLocal8Bit(runtime)).removeRecursively();
    return rc;
}
#endif
