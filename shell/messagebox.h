#pragma once
// The one way Sorvel shows a message box: caption "Sorvel", an OK button, modal.

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

namespace sorvel::shell {

// True on the offscreen (and minimal) platforms, where nothing can be shown to a user.
bool IsHeadless();

// A modal box with an OK button and the given caption; headless, the text goes to standard
// error and the call returns as after OK.
void ShowBox(QWidget *parent, const QString &text, const QString &caption, QMessageBox::Icon icon);

// Shows `text` with `icon` and waits for OK. Headless (the "offscreen" platform) no one can
// answer a box, so the text goes to standard error instead and the call returns at once.
void ShowMessageBox(QWidget *parent, const QString &text, QMessageBox::Icon icon);

// Tests observe the boxes through a hook that replaces showing; an empty hook restores it.
using MessageBoxHook = std::function<void(const QString &text, QMessageBox::Icon icon)>;
void SetMessageBoxHook(MessageBoxHook hook);

} // namespace sorvel::shell
