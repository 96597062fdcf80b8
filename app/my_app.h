#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTextCursor>
#include <QTimer>
#include <QWidget>

#include "save_loop.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

namespace kestovar {
class ScanSession;
}

// The one window: its widgets hold all that the program knows.
class MyApp : public QWidget {
    Q_OBJECT
  public:
    MyApp();
    ~MyApp() override;

    void init_ui();
    void add_folder();
    void start_scan();
    void stop_scan();
    void save_to_word();
    void save_to_text();
    void show_alert(const QString& title, const QString& message);

    // A report writer: writes the whole report of one kind at the chosen path.
    using ReportWriter = kestovar::SaveResult (MyApp::*)(const QString& save_path);
    void save_file(const QString& file_type, ReportWriter save_content_callback);
    kestovar::SaveResult save_word_content(const QString& save_path);
    kestovar::SaveResult save_text_content(const QString& save_path);

    bool save_running() const { return saving_; }
    bool report_being_written() const { return writing_; } // on a thread of its own

    bool scan_running() const { return scan_ != nullptr; }

    // The most UTF-16 units that the results area takes. A QString, and so the results area's
    // text and its plain-text copy for a report, holds at most about 2^30; past this bound
    // the scan goes on counting but its lines are no longer shown. Lowered by tests.
    static constexpr qsizetype kResultsCapacity = 900'000'000;
    void set_results_capacity(qsizetype units) { results_capacity_ = units; }

  private:
    void pump_results();
    void insert_chunk(const QString& chunk, const std::vector<int>& line_ends);
    void insert_lines(const QString& chunk, const std::vector<int>& line_ends);
    void finish_scan();
    void set_scanning(bool scanning);
    void fit_to_screen();
    void show_progress();
    // Runs a report writer on a thread of its own while the window's event loop goes on.
    kestovar::SaveResult write_off_thread(const std::function<kestovar::SaveResult()>& write);
    kestovar::SaveResult settled(kestovar::SaveResult result) const;

    QLabel* msg_label = nullptr;
    QLabel* threshold_label = nullptr;
    QLineEdit* path_length_input = nullptr;
    QPushButton* add_folder_button = nullptr;
    QTextEdit* first_textarea = nullptr;
    QPushButton* scan_button = nullptr;
    QPushButton* stop_scan_button = nullptr;
    QTextEdit* second_textarea = nullptr;
    QPushButton* save_word_button = nullptr;
    QPushButton* save_text_button = nullptr;
    QLabel* status_label = nullptr;

    // The running scan, if any, and the pacing of its lines into the results area.
    std::unique_ptr<kestovar::ScanSession> scan_;
    QTimer pump_timer_;
    QElapsedTimer since_progress_;
    QElapsedTimer scan_clock_; // until the last line is shown, not only walked
    QTextCursor results_end_;
    bool scan_walk_done_ = false;
    qsizetype results_capacity_ = kResultsCapacity;
    bool results_full_ = false;
    std::int64_t lines_shown_ = 0;
    std::vector<int> line_ends_; // of the chunk being inserted

    // The save under way, if any. Only abandon_save_ is touched by two threads: the writer
    // reads it, the window sets it when it is closed mid-save.
    bool saving_ = false;
    bool writing_ = false;
    QString save_threshold_; // the threshold text as it was when the report began
    std::atomic<bool> abandon_save_{false};
};
