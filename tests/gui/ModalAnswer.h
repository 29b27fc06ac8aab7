// Answers a modal dialog that the code under test is about to run (a file dialog, a message
// box), as a user would, from inside its modal loop.
#pragma once

#include <QApplication>
#include <QWidget>
#include <functional>
#include <memory>

namespace zindle::viewer::testing {

// Waits for the next modal widget that is not `ignore` and hands it to `answer`. `answered`
// turns true once that has happened; a dialog that never comes leaves it false.
class ModalAnswer {
  public:
    ModalAnswer(QWidget* ignore, std::function<void(QWidget*)> answer);

    bool answered() const { return *answered_; }

  private:
    std::shared_ptr<bool> answered_ = std::make_shared<bool>(false);
};

}  // namespace zindle::viewer::testing
