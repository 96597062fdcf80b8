// The window. Two things run beside its own thread, each handed over and taken back here:
//  1. The scan's walk, in a ScanSession (see scan_session.h for its rules). Its lines come to
//     this thread in chunks; a scan and a save never overlap.
//  2. A report writer, on a thread of its own for the one write of a save (write_off_thread).
//     While it runs this thread goes on with its event loop, and:
//     a. the results area does not change: only a scan changes it, and none starts meanwhile
//        (the user cannot edit it); the writer reads the threshold from save_threshold_;
//     b. the buttons that would start a scan or a save, or open the folder dialog, do nothing;
//     c. abandon_save_ is the only state that both threads touch: set here when the window is
//        closed, read by the writer between pieces;
//     d. save_file does not return before the writer has been joined: nothing outlives a save.
#include "my_app.h"

#include "report_file.h"
#include "result_lines.h"
#include "results_layout.h"
#include "scan_messages.h"
#include "scan_session.h"
#include "scan_status.h"
#include "sys_error.h"
#include "text_report.h"
#include "threshold.h"
#include "word_report.h"

#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

namespace {

#ifdef _WIN32
constexpr int kNoMemory = 8; // ERROR_NOT_ENOUGH_MEMORY
#else
constexpr int kNoMemory = ENOMEM;
#endif

const char* const kBanner =
    "Long filesystem paths cause many problems specially during copying or backups. This "
    "application will help you identify all long paths on drives and folders.  Just select one "
    "or more drive or  folder, and specify the path lenthg threshold and the app will find all "
    "paths with longer paths than the threshold.";

// One slice of inserting result lines; short enough that the window keeps answering input.
constexpr qint64 kSliceMs = 30;
constexpr int kIdlePumpMs = 10;
constexpr qint64 kProgressMs = 100;
// Lines the walk may run ahead of the results area, in UTF-16 units.
constexpr qsizetype kQueueUnits = 16 * 1024 * 1024;

template <class W> W* make(QWidget* parent, const char* name, const char* style) {
    auto* w = new W(parent);
    w->setObjectName(QLatin1String(name));
    w->setStyleSheet(QLatin1String(style));
    return w;
}

} // namespace

MyApp::MyApp() : QWidget(nullptr) {
    init_ui();
    setGeometry(100, 100, 1000, 800);
    fit_to_screen();
    setWindowIcon(QIcon(QStringLiteral("app_window_icon_1-256x256.ico")));
}

// 1000 x 800 at (100, 100) does not fit every screen: at 150% on 1920 x 1080, or on 1366 x 768,
// its bottom rows (the save buttons among them) would be off the screen and out of reach.
// There the window takes what the screen's available area leaves inside its frame; the text
// areas give up their height first, as the layout shares it out. Where even the layout's
// smallest size does not fit, its rows are let shrink below it rather than leave the screen.
void MyApp::fit_to_screen() {
    const QRect wanted = geometry();
    QScreen* screen = QGuiApplication::screenAt(wanted.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame is known once there is a native window; before, a title bar and thin edges.
    QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    if (frame.isNull()) {
        const int edge = style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth);
        frame = QMargins(edge, style()->pixelMetric(QStyle::PM_TitleBarHeight) + edge, edge, edge);
    }
    const QRect room = screen->availableGeometry().marginsRemoved(frame);
    const QSize smallest = minimumSizeHint().expandedTo(minimumSize());
    const QSize size = wanted.size().expandedTo(smallest);
    if (room.contains(QRect(wanted.topLeft(), size)))
        return; // it fits as it is
    if (smallest.height() > room.height() || smallest.width() > room.width()) {
        layout()->setSizeConstraint(QLayout::SetNoConstraint);
        setMinimumSize(smallest.boundedTo(room.size()));
    }
    const QSize fitted = wanted.size().boundedTo(room.size());
    const int x = std::clamp(wanted.x(), room.left(), room.right() + 1 - fitted.width());
    const int y = std::clamp(wanted.y(), room.top(), room.bottom() + 1 - fitted.height());
    setGeometry(QRect(QPoint(x, y), fitted));
}

MyApp::~MyApp() = default; // a running scan is stopped and joined by its session

void MyApp::init_ui() {
    msg_label = make<QLabel>(this, "msg_label",
                             "color: white; font-weight: bold; font-size:15px; border: 2px solid "
                             "black; background-color: #000033; padding: 10px; font-family: "
                             "Arial;");
    msg_label->setText(QString::fromLatin1(kBanner));
    msg_label->setWordWrap(true);

    threshold_label =
        make<QLabel>(this, "threshold_label", "color: #000033; font-weight: bold; font-size:16px;");
    threshold_label->setText(QStringLiteral("Enter Path length threshold here (1):"));

    path_length_input = make<QLineEdit>(this, "path_length_input",
                                        "color: brown; font-weight: bold; font-size:20px;");
    path_length_input->setPlaceholderText(QStringLiteral("e.g., 250"));

    add_folder_button = make<QPushButton>(
        this, "add_folder_button",
        "background-color: #FF6600; color: white; font-weight: bold; font-size:20px;");
    add_folder_button->setText(QStringLiteral("Click Here to Add Drives or Folders (2)"));
    connect(add_folder_button, &QPushButton::clicked, this, &MyApp::add_folder);

    first_textarea = make<QTextEdit>(this, "first_textarea", "color: #000066; font-size:18px;");
    first_textarea->setPlaceholderText(QStringLiteral("Selected folders will appear here..."));

    scan_button = make<QPushButton>(
        this, "scan_button",
        "background-color: #330066; color: white; font-weight: bold; font-size:20px;");
    scan_button->setText(QStringLiteral("Click Here to Start Scanning (3)"));
    connect(scan_button, &QPushButton::clicked, this, &MyApp::start_scan);

    stop_scan_button = make<QPushButton>(
        this, "stop_scan_button",
        "background-color: #990033; color: white; font-weight: bold; font-size:20px;");
    stop_scan_button->setText(QStringLiteral("Click Here to Stop the Ongoing Scan"));
    connect(stop_scan_button, &QPushButton::clicked, this, &MyApp::stop_scan);

    second_textarea = make<QTextEdit>(this, "second_textarea", "font-size:12px;");
    second_textarea->setPlaceholderText(QStringLiteral("Results will appear here..."));
    second_textarea->setReadOnly(true);
    // Nobody can edit the results, so keeping an undo history of a million lines is waste.
    second_textarea->setUndoRedoEnabled(false);
    // Lays out only what is painted, so a million result lines cost no layout up front.
    second_textarea->document()->setDocumentLayout(new ResultsLayout(second_textarea->document()));

    save_word_button = make<QPushButton>(
        this, "save_word_button",
        "background-color: #4CAF50; color: white; font-weight: bold; font-size:20px;");
    save_word_button->setText(QStringLiteral("Save Results to Word (4)"));
    connect(save_word_button, &QPushButton::clicked, this, &MyApp::save_to_word);

    save_text_button = make<QPushButton>(
        this, "save_text_button",
        "background-color: #2196F3; color: white; font-weight: bold; font-size:20px;");
    save_text_button->setText(QStringLiteral("Save Results to Text"));
    connect(save_text_button, &QPushButton::clicked, this, &MyApp::save_to_text);

    status_label = make<QLabel>(this, "status_label", "color: #333333; font-size:13px;");

    auto* main_layout = new QVBoxLayout;
    main_layout->addWidget(msg_label);
    main_layout->addWidget(threshold_label);
    main_layout->addWidget(path_length_input);
    main_layout->addWidget(add_folder_button);
    main_layout->addWidget(first_textarea);
    main_layout->addWidget(scan_button);
    main_layout->addWidget(stop_scan_button);
    main_layout->addWidget(second_textarea);
    main_layout->addWidget(status_label);
    auto* save_button_layout = new QHBoxLayout;
    save_button_layout->setObjectName(QStringLiteral("save_button_layout"));
    save_button_layout->addWidget(save_word_button);
    save_button_layout->addWidget(save_text_button);
    main_layout->addLayout(save_button_layout);
    setLayout(main_layout);

    setWindowTitle(QStringLiteral("Kestovar"));

    connect(&pump_timer_, &QTimer::timeout, this, &MyApp::pump_results);
}

void MyApp::add_folder() {
    if (saving_)
        return; // no dialog over a report being written
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select Folder"));
    if (folder.isEmpty())
        return;
    QTextCursor cursor(first_textarea->document());
    cursor.movePosition(QTextCursor::End);
    if (!first_textarea->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(folder);
}

void MyApp::show_alert(const QString& title, const QString& message) {
    // Over the window, so that it centres on it rather than on the screen.
    QMessageBox box(this);
    box.setWindowTitle(title);
    box.setText(message);
    box.setIcon(QMessageBox::Warning);
    box.exec();
}

void MyApp::start_scan() {
    if (scan_ || saving_)
        return;
    const QString threshold_value = path_length_input->text();
    const std::optional<std::uint64_t> threshold = kestovar::parse_threshold(threshold_value);
    if (!threshold) {
        show_alert(QStringLiteral("Error"),
                   QString::fromLatin1(kestovar::kInvalidThresholdMessage));
        return;
    }
    second_textarea->clear();
    status_label->clear();
    status_label->setToolTip(QString());

    const QString folder_text = first_textarea->toPlainText();
    QStringList folder_paths;
    for (const QStringView line : kestovar::split_lines(folder_text))
        folder_paths.append(line.toString());
    if (folder_paths.isEmpty()) {
        show_alert(QStringLiteral("Error"), QString::fromLatin1(kestovar::kNoFoldersMessage));
        return;
    }

    scan_ = std::make_unique<kestovar::ScanSession>(*threshold, folder_paths);
    scan_->set_queue_limit(kQueueUnits);
    connect(scan_.get(), &kestovar::ScanSession::finished, this, [this] {
        // Drain and finish from the timer: the session must not be deleted in its own signal.
        scan_walk_done_ = true;
        pump_timer_.start(0);
    });
    results_end_ = QTextCursor(second_textarea->document());
    scan_walk_done_ = false;
    results_full_ = false;
    lines_shown_ = 0;
    set_scanning(true);
    scan_clock_.start();
    since_progress_.start();
    show_progress();
    scan_->start();
    pump_timer_.start(kIdlePumpMs);
}

void MyApp::stop_scan() {
    if (scan_)
        scan_->stop();
}

void MyApp::pump_results() {
    if (!scan_)
        return;
    QElapsedTimer slice;
    slice.start();
    bool more = false;
    for (;;) {
        if (slice.elapsed() >= kSliceMs) {
            more = scan_->has_chunks();
            break;
        }
        const QString chunk = scan_->take_chunk(&line_ends_);
        if (chunk.isEmpty())
            break;
        insert_chunk(chunk, line_ends_);
    }
    // Once the walk is done no chunk arrives any more, so nothing left over means finished.
    if (scan_walk_done_ && !more) {
        finish_scan();
        return;
    }
    if (since_progress_.elapsed() >= kProgressMs) {
        show_progress();
        since_progress_.restart();
    }
    // With lines still waiting, come back as soon as pending input has been handled.
    pump_timer_.start(more ? 0 : kIdlePumpMs);
}

void MyApp::insert_chunk(const QString& chunk, const std::vector<int>& line_ends) {
    try {
        insert_lines(chunk, line_ends);
    } catch (const std::bad_alloc&) {
        results_full_ = true; // out of memory: keep the lines shown, take no more
    }
}

void MyApp::insert_lines(const QString& chunk, const std::vector<int>& line_ends) {
    if (results_full_)
        return; // taken all the same, so that the walk goes on and counts
    QString text = chunk;
    auto lines = static_cast<std::int64_t>(line_ends.size());
    const qsizetype room = results_capacity_ - second_textarea->document()->characterCount();
    if (text.size() > room) {
        // Keep the whole result lines that fit, and no more from here on.
        results_full_ = true;
        const auto fit = std::upper_bound(line_ends.begin(), line_ends.end(), room);
        lines = fit - line_ends.begin();
        if (lines == 0)
            return;
        text.truncate(*(fit - 1));
    }
    // Inside an edit block the cursor leaves its x position for later; otherwise insertText
    // shapes the whole paragraph that it ends in, each time.
    results_end_.beginEditBlock();
    results_end_.movePosition(QTextCursor::End);
    results_end_.insertText(text);
    results_end_.endEditBlock();
    lines_shown_ += lines;
}

void MyApp::show_progress() {
    const kestovar::Walker::Progress now = scan_->progress();
    status_label->setText(
        kestovar::progress_text(now.entries_checked, now.hits, results_full_ ? lines_shown_ : -1));
}

void MyApp::finish_scan() {
    pump_timer_.stop();
    kestovar::ScanOutcome outcome = scan_->outcome();
    outcome.elapsed_ms = scan_clock_.elapsed();
    scan_.reset();
    results_end_ = QTextCursor();
    status_label->setText(kestovar::outcome_text(outcome, results_full_ ? lines_shown_ : -1));
    status_label->setToolTip(kestovar::unreadable_tooltip(outcome));
    set_scanning(false);
}

void MyApp::set_scanning(bool scanning) {
    for (QWidget* w :
         {static_cast<QWidget*>(path_length_input), static_cast<QWidget*>(first_textarea),
          static_cast<QWidget*>(add_folder_button), static_cast<QWidget*>(scan_button),
          static_cast<QWidget*>(save_word_button), static_cast<QWidget*>(save_text_button)})
        w->setEnabled(!scanning);
}

void MyApp::save_to_word() {
    save_file(QStringLiteral("docx"), &MyApp::save_word_content);
}

void MyApp::save_to_text() {
    save_file(QStringLiteral("txt"), &MyApp::save_text_content);
}

namespace {

// Calls a save off when the window is closed while the report is written: the close goes
// ahead, and the writer gives up at its next piece.
class CloseDuringSave final : public QObject {
  public:
    CloseDuringSave(QWidget& window, std::atomic<bool>& abandon, QEventLoop& loop)
        : window_(window), abandon_(abandon), loop_(loop) {
        window_.installEventFilter(this);
    }
    ~CloseDuringSave() override { window_.removeEventFilter(this); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ && event->type() == QEvent::Close) {
            abandon_.store(true);
            loop_.quit();
        }
        return false;
    }

  private:
    QWidget& window_;
    std::atomic<bool>& abandon_;
    QEventLoop& loop_;
};

kestovar::SaveResult out_of_memory() {
    // Nothing was written over the old report; the window and its results stay.
    kestovar::SaveResult failed;
    failed.status = kestovar::SaveResult::Status::Failed;
    failed.reason = QString::fromStdString(kestovar::sys_error(kNoMemory).reason);
    return failed;
}

} // namespace

void MyApp::save_file(const QString& file_type, ReportWriter save_content_callback) {
    // One save at a time, and none while a scan fills the results area.
    if (saving_ || scan_)
        return;
    saving_ = true;
    const bool word = file_type == QLatin1String("docx");
    const QString caption =
        word ? QStringLiteral("Save Word Document") : QStringLiteral("Save Text File");
    const QString filter =
        word ? QStringLiteral("Word Documents (*.docx)") : QStringLiteral("Text Files (*.txt)");
    kestovar::run_save_loop({
        [&] { return QFileDialog::getSaveFileName(this, caption, QString(), filter); },
        [&](const QString& save_path) {
            return write_off_thread([&] { return (this->*save_content_callback)(save_path); });
        },
        [this](const QString& title, const QString& text) { show_alert(title, text); },
    });
    saving_ = false;
}

kestovar::SaveResult MyApp::write_off_thread(const std::function<kestovar::SaveResult()>& write) {
    // What the writer reads stays as it is until it ends: the results area only changes in a
    // scan, which cannot start meanwhile, and the threshold is taken now.
    save_threshold_ = path_length_input->text();
    abandon_save_.store(false);
    const auto guarded = [&]() -> kestovar::SaveResult {
        try {
            return write();
        } catch (const std::bad_alloc&) {
            return out_of_memory();
        }
    };
    kestovar::SaveResult result;
    QEventLoop loop;
    std::thread writer;
    try {
        writer = std::thread([&] {
            result = guarded();
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        return guarded(); // no thread to be had: write here, as a save always did
    }
    {
        // The window repaints and takes input meanwhile; the buttons that would start a scan
        // or a save, or open a dialog over this one, do nothing until it ends.
        CloseDuringSave watch(*this, abandon_save_, loop);
        writing_ = true;
        loop.exec();
        writing_ = false;
    }
    // Ended, or the window was closed (or the program told to quit): then the writer is called
    // off, and is waited for, which its next piece makes short.
    abandon_save_.store(true);
    writer.join();
    abandon_save_.store(false);
    return result;
}

// The report writers read the results area block by block: no second copy of it is made.
// During a save they run on a thread of their own; the threshold is then the one that the
// field held when the report began.
kestovar::SaveResult MyApp::save_word_content(const QString& save_path) {
    const QString threshold = saving_ ? save_threshold_ : path_length_input->text();
    const kestovar::ResultsPieces results = kestovar::abandonable(
        results_plain_pieces(*second_textarea->document(), 4 << 20, &abandon_save_), abandon_save_);
    const kestovar::ZipResult package = kestovar::render_word_report_now(results, threshold);
    if (abandon_save_.load())
        return {kestovar::SaveResult::Status::Abandoned, {}};
    if (!package.ok)
        return {kestovar::SaveResult::Status::Failed, QString::fromStdString(package.error)};
    return settled(kestovar::write_report_file(
        save_path, kestovar::abandonable(kestovar::fill_of(package.bytes), abandon_save_)));
}

kestovar::SaveResult MyApp::save_text_content(const QString& save_path) {
    const QString threshold = saving_ ? save_threshold_ : path_length_input->text();
    const kestovar::ResultsPieces results = kestovar::abandonable(
        results_plain_pieces(*second_textarea->document(), 4 << 20, &abandon_save_), abandon_save_);
    return settled(kestovar::write_report_file(
        save_path,
        kestovar::abandonable(kestovar::text_report_fill(results, threshold), abandon_save_)));
}

// A write that failed because the save was called off is no failure to tell about.
kestovar::SaveResult MyApp::settled(kestovar::SaveResult result) const {
    if (result.status != kestovar::SaveResult::Status::Written && abandon_save_.load())
        return {kestovar::SaveResult::Status::Abandoned, {}};
    return result;
}
