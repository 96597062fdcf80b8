#pragma once

// Drives the real window and its modal dialogs from tests.

#include "my_app.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace kestovar::testing {

template <class W> W* child(QWidget& window, const char* name) {
    return window.findChild<W*>(QLatin1String(name));
}

// What a modal box showed before it was dismissed.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    bool has_parent = false;
    QPoint centre; // of the box on the screen
};

// Answers the modal dialogs that open, in order: each handler gets the active modal widget
// and must close it. Runs until every handler has been used.
class ModalScript {
  public:
    using Handler = std::function<void(QWidget*)>;
    explicit ModalScript(std::vector<Handler> handlers) : handlers_(std::move(handlers)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    bool done() const { return next_ == handlers_.size(); }
    int unexpected() const { return unexpected_; }

  private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        // A dialog already answered can be the active one again for a moment, while a box
        // that it opened closes and before it closes itself: never answer it twice.
        if (!modal || std::find(answered_.begin(), answered_.end(), modal) != answered_.end())
            return;
        answered_.erase(std::remove(answered_.begin(), answered_.end(), nullptr), answered_.end());
        answered_.emplace_back(modal);
        // KESTOVAR_TEST_TRACE=1 lists the dialogs as they open, for a script that stalls.
        if (qEnvironmentVariableIsSet("KESTOVAR_TEST_TRACE"))
            qInfo("modal %s %s", modal->metaObject()->className(),
                  qPrintable(modal->windowTitle()));
        if (next_ < handlers_.size()) {
            // Out of this timer's own call: a handler may open a nested modal loop, and a
            // timer never fires again while its handler is still running.
            Handler handler = handlers_[next_++];
            QTimer::singleShot(0, modal, [handler, modal] { handler(modal); });
        } else {
            ++unexpected_;
            QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
        }
    }
    std::vector<Handler> handlers_;
    std::size_t next_ = 0;
    int unexpected_ = 0;
    std::vector<QPointer<QWidget>> answered_;
    QTimer timer_;
};

// A handler that records a message box and presses its OK button.
inline ModalScript::Handler accept_box(std::vector<SeenBox>& seen) {
    return [&seen](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        SeenBox s;
        if (box) {
            s.title = box->windowTitle();
            s.text = box->text();
            s.icon = box->icon();
            for (QAbstractButton* b : box->buttons())
                s.buttons << b->text();
            s.has_parent = box->parentWidget() != nullptr;
            s.centre = box->frameGeometry().center();
        }
        seen.push_back(s);
        if (box && box->button(QMessageBox::Ok))
            box->button(QMessageBox::Ok)->click();
        else
            QMetaObject::invokeMethod(w, "reject", Qt::QueuedConnection);
    };
}

// Types `path` into a Qt file dialog's name field and accepts, as a user would. (selectFile
// leaves the field alone while it has the focus.)
inline void choose_in_file_dialog(QFileDialog* dialog, const QString& path) {
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (name)
        name->setText(path);
    QMetaObject::invokeMethod(dialog, "accept");
}

inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QTest::qWait(5);
    }
    return true;
}

} // namespace kestovar::testing
