#pragma once
// Modal message boxes of the shell. With no display (the offscreen platform) nobody could
// answer a box, so its text goes to standard error and the caller goes on as after OK.

#include <QMessageBox>
#include <QString>

class QWidget;

// True on the offscreen (and minimal) platforms, where nothing can be shown to a user.
bool IsHeadless();

// A box with an OK button and the given caption and icon.
void ShowBox(QWidget *parent, const QString &text, const QString &caption, QMessageBox::Icon icon);

// A box with the caption "Sorvel".
void ShowMessageBox(QWidget *parent, const QString &text, QMessageBox::Icon icon);
