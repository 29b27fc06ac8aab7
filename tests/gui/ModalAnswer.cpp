/*
 * Watches for a modal dialog from timers on the Qt event loop, so the answer runs inside the
 * dialog's own loop. Polls repeat for about ten seconds (1000 times 10 ms) and share the flag, so
 * they may outlive the ModalAnswer.
 */
#include "ModalAnswer.h"

#include <QTimer>

namespace zindle::viewer::testing {

namespace {

constexpr int kPollMilliseconds = 10;
constexpr int kGiveUpAfterPolls = 1000;

void Poll(QWidget* ignore, std::function<void(QWidget*)> answer, std::shared_ptr<bool> done,
          int pollsLeft) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal != ignore && modal->isVisible()) {
        *done = true;
        answer(modal);
        return;
    }
    if (pollsLeft == 0)
        return;
    QTimer::singleShot(kPollMilliseconds, [=] { Poll(ignore, answer, done, pollsLeft - 1); });
}

}  // namespace

ModalAnswer::ModalAnswer(QWidget* ignore, std::function<void(QWidget*)> answer) {
    auto done = answered_;
    QTimer::singleShot(0, [=] { Poll(ignore, answer, done, kGiveUpAfterPolls); });
}

}  // namespace zindle::viewer::testing
