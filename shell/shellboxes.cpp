#include "shellboxes.h"

#include <QGuiApplication>
#include <QWidget>
#include <cstdio>

bool IsHeadless()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

void ShowBox(QWidget *parent, const QString &text, const QString &caption, QMessageBox::Icon icon)
{
    if (IsHeadless()) {
        std::fprintf(stderr, "%s: %s\n", caption.toUtf8().constData(), text.toUtf8().constData());
        std::fflush(stderr);
        return;
    }
    // A hidden parent would keep the box off screen on some window managers.
    QMessageBox box(icon, caption, text, QMessageBox::Ok,
                    parent && parent->isVisible() ? parent : nullptr);
    box.exec();
}

void ShowMessageBox(QWidget *parent, const QString &text, QMessageBox::Icon icon)
{
    ShowBox(parent, text, QStringLiteral("Sorvel"), icon);
}
